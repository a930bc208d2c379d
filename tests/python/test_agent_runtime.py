import asyncio
import copy
import gc
import json
from pathlib import Path

import pytest

import quorvantis._native as native
from quorvantis import errors

testing = native._testing
DATA = Path(__file__).resolve().parents[1] / "data" / "session"
WAITING = json.loads((DATA / "waiting_run.json").read_text())
EVIDENCE = json.loads((DATA / "evidence_commit.json").read_text())
NOT_BOUND = "agent runtime is not bound to a durable session store"
ID_KEY = "quorvantis.durable_session_id"


def model():
    return native.TestModel(responses=[{"text": "done"}])


def runtime(**arguments):
    return native.AgentRuntime(model(), **arguments)


def state_with_metadata(metadata):
    return dict(runtime().export_state(), metadata=metadata)


async def waiting_store(path=None):
    """The waiting run of session s1, with a checkpoint and a stream record."""
    store = native.SqliteSessionStore(path) if path else native.SqliteSessionStore.in_memory()
    await store.save_session(WAITING["session"])
    await store.append_run(WAITING["run"])
    for approval in WAITING["approvals"]:
        await store.append_approval(approval)
    await store.append_checkpoint("s1", copy.deepcopy(dict(EVIDENCE["checkpoints"][0], run_id="r1")))
    record = {"sequence": 1, "event": {"kind": "run_complete", "run_id": "r1", "output": "done"}}
    await store.append_stream_records("s1", "r1", [record])
    return store


def test_durable_session_id_follows_the_store_the_id_and_the_state():
    store = native.SqliteSessionStore.in_memory()
    fresh = object()
    cases = [
        ({}, None),
        ({"durable_session_id": "s-given"}, None),
        ({"session_store": store}, fresh),
        ({"session_store": store, "durable_session_id": "s-given"}, "s-given"),
        ({"session_store": store, "state": state_with_metadata({ID_KEY: "s-state"})}, "s-state"),
        ({"session_store": store, "durable_session_id": "s-given",
          "state": state_with_metadata({ID_KEY: "s-state"})}, "s-given"),
        ({"session_store": store, "state": state_with_metadata({ID_KEY: ""})}, fresh),
        ({"session_store": store, "state": state_with_metadata({ID_KEY: 7})}, fresh),
    ]
    for arguments, expected in cases:
        built = runtime(**arguments)
        bound = built.durable_session_id
        if expected is fresh:
            assert bound.startswith("session_") and len(bound) == len("session_") + 36, arguments
            assert built.durable_session_id == bound
            assert runtime(**arguments).durable_session_id != bound
        else:
            assert bound == expected, arguments


def test_state_round_trips_and_a_bad_state_is_refused():
    first = runtime(instructions=None)
    exported = first.export_state()
    assert isinstance(exported, dict) and exported == runtime(state=exported).export_state()
    full = first.export_full_state()
    assert set(exported) <= set(full)
    assert runtime(state=full).export_full_state() == full

    with pytest.raises(ValueError, match="^invalid runtime state: "):
        runtime(state="not a state")
    with pytest.raises(ValueError, match="^invalid runtime state: "):
        runtime(state={"message_history": "nope"})
    with pytest.raises(TypeError, match="not JSON serializable"):
        runtime(state={1, 2})


def test_environment_is_set_exported_and_refused():
    async def main():
        plain = runtime()
        assert await plain.export_environment_state() is None
        with pytest.raises(ValueError, match="^environment must not be None$"):
            plain.set_environment(None)
        with pytest.raises(ValueError, match="^environment must be an EnvironmentProvider$"):
            plain.set_environment(1)
        with pytest.raises(ValueError, match="^environment must be an EnvironmentProvider$"):
            runtime(environment=1)

        provider = native.EnvironmentProvider.virtual_provider(files={"a.txt": "hi"})
        assert plain.set_environment(provider) is None
        state = await plain.export_environment_state()
        assert state["provider_id"] == "virtual" and "a.txt" in json.dumps(state["files"])
        assert state == await provider.export_state()
        assert await runtime(environment=provider).export_environment_state() == state

    asyncio.run(main())


def test_resume_snapshot_reads_the_bound_store_for_any_session_it_holds(tmp_path):
    async def main():
        with pytest.raises(errors.StateError, match=f"^{NOT_BOUND}$"):
            await runtime().resume_snapshot("s1", "r1")

        store = await waiting_store(str(tmp_path / "store.db"))
        durable = runtime(session_store=store)
        assert durable.durable_session_id != "s1"
        snapshot = await durable.resume_snapshot("s1", "r1")
        assert list(snapshot) == sorted(snapshot)
        assert set(snapshot) == {"session", "run", "state", "latest_checkpoint", "stream_records", "approvals",
                                 "stream_cursors"}
        assert snapshot == await store.resume_snapshot("s1", "r1")
        with pytest.raises(errors.StateError, match="not found"):
            await durable.resume_snapshot("s1", "r9")
        with pytest.raises(TypeError) as raised:
            durable.resume_snapshot("s1", 5)
        assert raised.value.__notes__ == ["while processing 'run_id'"]

    asyncio.run(main())


def test_lock_waiters_keep_the_runtime_alive_and_synchronous_members_never_wait(tmp_path):
    async def main():
        store = await waiting_store(str(tmp_path / "store.db"))
        durable = runtime(session_store=store, durable_session_id="s-bound")
        held = testing.hold_agent_runtime_lock(durable, 200)
        with pytest.raises(RuntimeError, match="^runtime is busy$"):
            testing.hold_agent_runtime_lock(durable, 0)
        for member, args in [("export_state", ()), ("export_full_state", ()),
                             ("set_environment", (native.EnvironmentProvider.virtual_provider(),))]:
            with pytest.raises(RuntimeError, match="^runtime is busy$"):
                getattr(durable, member)(*args)
        assert durable.durable_session_id == "s-bound"

        cancelled = durable.resume_snapshot("s1", "r1")
        pending = durable.resume_snapshot("s1", "r1")
        cancelled.cancel()
        del durable, store
        gc.collect()
        assert not pending.done()
        await held
        assert (await pending)["run"]["run_id"] == "r1"
        assert cancelled.cancelled()

    asyncio.run(main())


def test_a_cancelled_waiter_leaves_the_runtime_usable():
    async def main():
        plain = runtime()
        held = testing.hold_agent_runtime_lock(plain, 100)
        waiting = plain.export_environment_state()
        await asyncio.sleep(0.03)
        waiting.cancel()
        await held
        assert await plain.export_environment_state() is None
        assert isinstance(plain.export_state(), dict)

    asyncio.run(main())
