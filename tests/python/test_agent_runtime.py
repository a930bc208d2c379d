"""`AgentRuntime` construction and state: its arguments and their errors in order, the durable session id it
binds, the state it restores and exports, its environment, resume snapshots from the bound store, and the
runtime lock that its awaitables wait for and its synchronous members only try."""

import asyncio
import gc
import inspect
import json
import re

import pytest

import quorvantis._native as native
from quorvantis import errors

testing = pytest.importorskip("_quorvantis_testing")

from test_sqlite_store_records import checkpoint, stream_record  # noqa: E402
from test_sqlite_store_records import waiting_store as waiting_run_store  # noqa: E402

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
    store = await waiting_run_store(path)
    await store.append_checkpoint("s1", checkpoint())
    await store.append_stream_records("s1", "r1", [stream_record(1)])
    return store


class Wrapper:
    def __init__(self, native_object):
        self._native = native_object


def test_python_face_and_positional_arguments():
    assert str(inspect.signature(native.AgentRuntime)) == (
        "(model, tools=None, instructions=None, name=None, model_settings=None, request_params=None, "
        "output_schema=None, output_policy=None, subagents=None, subagent_delegation_mode=None, "
        "capability_bundles=None, toolsets=None, approval_required_tools=None, runtime_config=None, skills=None, "
        "environment=None, media_uploader=None, session_store=None, durable_session_id=None, stream_archive=None, "
        "replay_event_log=None, state=None, tool_config=None, security=None)")
    assert native.AgentRuntime.__doc__ == "Python wrapper around the owned Quorvantis SDK runtime."
    assert {"durable_session_id", "export_state", "export_full_state", "export_environment_state", "set_environment",
            "resume_snapshot"} <= set(vars(native.AgentRuntime))

    security = {"shell_review": {"enabled": True}}
    built = native.AgentRuntime(model(), *[None] * 21, {"skip_url_verification": True}, security)
    assert built.export_full_state()["security"]["shell_review"]["enabled"] is True
    with pytest.raises(ValueError, match="^invalid tool_config: "):
        native.AgentRuntime(model(), *[None] * 21, {"skip_url_verification": 1}, security)
    with pytest.raises(ValueError, match="^invalid security: "):
        native.AgentRuntime(model(), *[None] * 22, {"shell_review": 5})


# Messages as regular expressions.
SESSION_STORE = "session_store must be a SessionStore or native session store"
STREAM_ARCHIVE = "stream_archive must be a SqliteStreamArchive or native stream archive"
REPLAY_LOG = "replay_event_log must be a SqliteReplayEventLog or native replay event log"


@pytest.mark.parametrize("arguments, error, message, note", [
    # The agent arguments go through the agent's own routine.
    (dict(tools="echo"), TypeError, re.escape("Can't extract `str` to `Vec`"), "tools"),
    (dict(model="openai:gpt", approval_required_tools=["echo", ""]), ValueError,
     "approval-required tool names must not be empty", "approval_required_tools"),
    # A bad id is reported before the model, and a bad store only once the agent arguments passed.
    (dict(model="openai:gpt", durable_session_id=5), TypeError, "'int' object is not an instance of 'str'",
     "durable_session_id"),
    (dict(session_store=object(), model_settings={"temperature": "hot"}), ValueError, "invalid model settings: .+",
     None),
    (dict(session_store=object(), stream_archive=object()), ValueError, SESSION_STORE, None),
    (dict(session_store=Wrapper(None)), ValueError, SESSION_STORE, None),
    (dict(stream_archive=object(), replay_event_log=object()), ValueError, STREAM_ARCHIVE, None),
    (dict(stream_archive=Wrapper(native.SqliteReplayEventLog.in_memory())), ValueError, STREAM_ARCHIVE, None),
    (dict(replay_event_log=object(), state="x"), ValueError, REPLAY_LOG, None),
    (dict(state="x", environment=object()), ValueError, "invalid runtime state: .+", None),
    (dict(environment=object(), security={"shell_review": 5}), ValueError, "environment must be an EnvironmentProvider",
     None),
    (dict(runtime_config={"security": {"shell_review": 5}}), ValueError, "invalid runtime_config\\.security: .+", None),
])
def test_argument_errors_in_their_order(arguments, error, message, note):
    arguments.setdefault("model", model())
    with pytest.raises(error) as caught:
        native.AgentRuntime(**arguments)
    assert type(caught.value) is error
    assert re.fullmatch(message, str(caught.value))
    assert getattr(caught.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])


def test_store_wrappers_are_accepted():
    replay = native.SqliteReplayEventLog.in_memory()
    built = runtime(session_store=Wrapper(native.SqliteSessionStore.in_memory()),
                    stream_archive=native.SqliteStreamArchive.in_memory(), replay_event_log=Wrapper(replay))
    assert built.durable_session_id.startswith("session_")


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
    first = runtime()
    assert runtime(state=first.export_state()).export_state() == first.export_state()

    async def one_turn():
        await first.run("hi")

    asyncio.run(one_turn())
    exported = first.export_state()
    assert isinstance(exported, dict) and exported["user_prompts"] == [{"kind": "text", "text": "hi"}]
    assert runtime(state=exported).export_state() == exported
    full = first.export_full_state()
    assert set(exported) < set(full) and len(full["message_history"]) == 2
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

        class Failing:
            def export_state(self):
                raise OSError("disk gone")

        failing = native.EnvironmentProvider.python_provider(Failing(), asyncio.get_running_loop(), "failing")
        plain.set_environment(failing)
        with pytest.raises(errors.StateError) as raised:
            await plain.export_environment_state()
        with pytest.raises(errors.StateError) as direct:
            await failing.export_state()
        assert "disk gone" in str(raised.value) and str(raised.value) == str(direct.value)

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

        pending = durable.resume_snapshot("s1", "r1")
        del durable, store
        gc.collect()
        assert not pending.done()
        await held
        assert (await pending)["run"]["run_id"] == "r1"

    asyncio.run(main())


def test_a_cancelled_waiter_gets_nothing_and_leaves_the_runtime_usable():
    async def main():
        durable = runtime(session_store=await waiting_store())
        # Held long enough that the cancel surely comes while the snapshot waits for the lock.
        held = testing.hold_agent_runtime_lock(durable, 300)
        cancelled = durable.resume_snapshot("s1", "r1")
        await asyncio.sleep(0)
        cancelled.cancel()
        await held
        assert (await durable.resume_snapshot("s1", "r1"))["run"]["run_id"] == "r1"
        assert cancelled.cancelled()
        assert isinstance(durable.export_state(), dict)

    asyncio.run(main())
