"""A session between runs, from Python: its exported state, metadata, message bus and environment,
and which of these an operation in progress leaves reachable."""

import asyncio

import pytest

import quorvantis._native as native
from quorvantis import errors
from test_agent_session import Script, run, user_prompts

def test_python_face():
    signatures = {
        "export_state": "($self, mode)",
        "set_metadata": "($self, key, value)",
        "set_environment": "($self, environment)",
        "export_environment_state": "($self)",
        "message_send": "($self, message)",
        "message_peek": "($self, agent_id=None)",
        "message_consume": "($self, agent_id=None)",
        "message_subscribe": "($self, agent_id=None)",
        "message_unsubscribe": "($self, agent_id=None)",
    }
    assert {name: getattr(native.AgentSession, name).__text_signature__ for name in signatures} == signatures
    session = native.Agent(native.TestModel()).new_session()
    with pytest.raises(AttributeError):
        session.metadata = {}


def test_an_exported_state_restores_the_conversation():
    async def main():
        script = Script(asyncio.get_running_loop())
        agent = native.Agent(script.model)
        session = agent.new_session()
        await session.run("one")
        await session.run("two")
        curated = session.export_state("curated")
        assert session.export_state(None) == curated
        with pytest.raises(ValueError, match="^unsupported export mode: FULL$"):
            session.export_state("FULL")
        with pytest.raises(TypeError):
            session.export_state()
        restored = agent.session_from_state(session.export_state("full"))
        await session.run("three")
        await restored.run("three")
        return [user_prompts(messages) for messages, _ in script.requests[-2:]]

    original, restored = run(main())
    assert original == restored == ["one", "two", "three"]


def test_metadata_is_set_by_key_and_kept_across_runs():
    async def main():
        session = native.Agent(native.TestModel()).new_session()
        seen = [session.metadata]
        session.set_metadata("k", 1)
        seen.append(session.metadata)
        session.set_metadata("k", {"nested": [1, 2]})
        session.set_metadata("other", "x")
        seen.append(session.metadata)
        session.set_metadata("k", None)
        await session.run("go")
        after_run = session.metadata
        seen.append({key: after_run[key] for key in ["k", "other"]})
        with pytest.raises(TypeError):
            session.set_metadata(1, 1)
        with pytest.raises(ValueError):
            session.set_metadata("k", float("nan"))
        return seen, session.metadata["k"]

    seen, kept = run(main())
    assert seen == [{}, {"k": 1}, {"k": {"nested": [1, 2]}, "other": "x"}, {"k": None, "other": "x"}]
    assert kept is None


def message(id, content="hi", target=None):
    return {"id": id, "content": content, "source": "test", **({"target": target} if target else {})}


def shown(value):
    """Messages as (id, content), so that the time each was stamped with drops out."""
    if isinstance(value, dict):
        return (value["id"], value["content"])
    if isinstance(value, list):
        return [shown(item) for item in value]
    return value


@pytest.mark.parametrize("steps, expected", [
    # an id that never subscribed sees nothing and stays unsubscribed
    ([("peek", "x"), ("send", message("m1")), ("peek", "x")], [[], ("m1", "hi"), []]),
    # a second subscribe keeps the first cursor; peek leaves messages, consume takes them once
    ([("subscribe", "a"), ("send", message("m1")), ("subscribe", "a"), ("peek", "a"), ("peek", "a"),
      ("consume", "a"), ("consume", "a"), ("peek", "a")],
     [None, ("m1", "hi"), None, [("m1", "hi")], [("m1", "hi")], [("m1", "hi")], [], []]),
    # consuming as an unknown id subscribes it at the end of the bus
    ([("send", message("m0")), ("consume", "b"), ("send", message("m1", target="b")),
      ("send", message("m2", target="c")), ("consume", "b")],
     [("m0", "hi"), [], ("m1", "hi"), ("m2", "hi"), [("m1", "hi")]]),
    # a repeated id gives back the first message stored; the bus keeps one copy
    ([("subscribe", "a"), ("send", message("m1", "first")), ("send", message("m1", "second")), ("peek", "a")],
     [None, ("m1", "first"), ("m1", "first"), [("m1", "first")]]),
    # without an id, the agent's own
    ([("subscribe", None), ("send", message("m1")), ("peek", "main"), ("consume", None), ("peek", "main")],
     [None, ("m1", "hi"), [("m1", "hi")], [("m1", "hi")], []]),
    # unsubscribing forgets the cursor
    ([("subscribe", "a"), ("send", message("m1")), ("unsubscribe", "a"), ("peek", "a"), ("unsubscribe", "a")],
     [None, ("m1", "hi"), None, [], None]),
])
def test_message_bus(steps, expected):
    session = native.Agent(native.TestModel()).new_session()
    results = [getattr(session, f"message_{name}")(argument) for name, argument in steps]
    assert [shown(result) for result in results] == expected


def test_a_bus_message_comes_back_as_stored():
    session = native.Agent(native.TestModel()).new_session()
    stored = session.message_send({**message("m1", {"text": "hello"}, target="a"), "template": "<{{ content }}>",
                                   "metadata": {"k": 1}, "timestamp": "2026-01-02T03:04:05Z"})
    session.message_subscribe("a")
    assert session.message_peek("a") == []
    assert sorted(stored) == ["content", "id", "metadata", "source", "target", "template", "timestamp"]
    assert (stored["content"], stored["template"], stored["metadata"]) == ({"text": "hello"}, "<{{ content }}>",
                                                                           {"k": 1})


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.message_send(None), ValueError, "invalid bus message: "),
    (lambda s: s.message_send({"content": "no id"}), ValueError, "invalid bus message: "),
    (lambda s: s.message_peek(5), TypeError, ""),
    (lambda s: s.set_environment(None), ValueError, "environment must not be None"),
    (lambda s: s.set_environment(5), ValueError, "environment must be an EnvironmentProvider"),
    (lambda s: s.export_state(5), TypeError, ""),
    # an awaitable that cannot start gives back the lease it took
    (lambda s: s.export_environment_state(), RuntimeError, "no running event loop"),
    (lambda s: s.resume_after_hitl(), RuntimeError, "no running event loop"),
    (lambda s: s.resume_after_hitl_stream(), RuntimeError, "no running event loop"),
])
def test_a_refused_call_leaves_the_session_free(call, error, text):
    session = native.Agent(native.TestModel()).new_session()
    with pytest.raises(error) as caught:
        call(session)
    assert str(caught.value).startswith(text)
    assert session.message_peek("x") == []


def test_the_environment_attached_to_a_session_is_exported():
    class Failing:
        def export_state(self):
            raise OSError("disk gone")

    async def main():
        session = native.Agent(native.TestModel()).new_session()
        without = await session.export_environment_state()
        provider = native.EnvironmentProvider.virtual_provider("given", files={"a.txt": "hi"})
        session.set_environment(provider)
        with_one = await session.export_environment_state()
        await session.run("go")
        after_run = await session.export_environment_state()
        session.set_environment(native.EnvironmentProvider.python_provider(Failing(), asyncio.get_running_loop(), "failing"))
        with pytest.raises(errors.StateError) as failed:
            await session.export_environment_state()
        return without, with_one, after_run, await provider.export_state(), failed.value

    without, with_one, after_run, direct, failed = run(main())
    assert without is None
    assert with_one == after_run == direct
    # The bare record: its empty sections (resources, processes) are left out.
    assert with_one == {"files": {"a.txt": "hi"}, "metadata": {"provider_kind": "virtual"}, "provider_id": "given"}
    assert "disk gone" in str(failed) and failed.code is None


LEASED = {
    "export_state": lambda s: s.export_state("full"),
    "set_metadata": lambda s: s.set_metadata("k", 2),
    "set_environment": lambda s: s.set_environment(native.EnvironmentProvider.virtual_provider("late")),
    "export_environment_state": lambda s: s.export_environment_state(),
    "message_send": lambda s: s.message_send(message("late")),
    "message_peek": lambda s: s.message_peek(),
    "message_consume": lambda s: s.message_consume(),
    "message_subscribe": lambda s: s.message_subscribe("a"),
    "message_unsubscribe": lambda s: s.message_unsubscribe("a"),
    "run": lambda s: s.run("late"),
    "stream": lambda s: s.stream("late"),
    "resume_after_hitl": lambda s: s.resume_after_hitl(approvals={"a": True}),
    "resume_after_hitl_for_state": lambda s: s.resume_after_hitl_for_state({"run_id": 5}),
    "resume_after_hitl_stream": lambda s: s.resume_after_hitl_stream(),
}


def refused(session, calls):
    texts = {}
    for name, call in calls.items():
        with pytest.raises(RuntimeError) as caught:
            call(session)
        texts[name] = str(caught.value)
    return texts


@pytest.mark.parametrize("operation", ["stream", "run"])
def test_an_operation_in_progress_refuses_every_leased_call(operation):
    async def main():
        script = Script(asyncio.get_running_loop())
        session = native.Agent(script.model).new_session()
        session.set_metadata("k", 1)
        script.hold()
        held = session.stream("held") if operation == "stream" else session.run("held")
        await script.held()
        texts = refused(session, LEASED)
        if operation == "stream":
            read = session.metadata
        else:
            # the run holds the session throughout: reading waits for nothing and says so
            read = refused(session, {"metadata": lambda s: s.metadata})
        script.open()
        await (held.join() if operation == "stream" else held)
        return texts, read, session.metadata

    texts, read, after = run(main())
    assert texts == {name: "session is busy" for name in LEASED}
    assert read == ({"k": 1} if operation == "stream" else {"metadata": "session is busy"})
    assert after["k"] == 1
