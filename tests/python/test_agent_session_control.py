"""Acting on a session's run from Python: steering and interrupting the live run of its latest
stream, and resuming a run that stopped for human decisions, to a RunResult or as a live stream."""

import asyncio
import gc
import re

import pytest

import quorvantis._native as native
from quorvantis import errors

from test_agent_stream import Gate, eventually, run
from test_agent_stream_control import STEERING, Counted, prompt_texts, refusal, scripted, tool_returns


def test_python_face():
    expected = {
        "steer": "($self, text, id=None)",
        "interrupt": "($self, reason=None)",
        "resume_after_hitl": "($self, approvals=None, deferred_results=None)",
        "resume_after_hitl_for_state": "($self, state, approvals=None, deferred_results=None)",
        "resume_after_hitl_stream": "($self, approvals=None, deferred_results=None)",
    }
    assert {name: getattr(native.AgentSession, name).__text_signature__ for name in expected} == expected


def no_active_run(session):
    """What steer and interrupt raise at the call: the coded error of each."""
    raised = []
    for call in [lambda: session.steer("go"), lambda: session.interrupt()]:
        with pytest.raises(errors.StateError) as caught:
            call()
        raised.append((caught.value.code, str(caught.value)))
    return raised


def gated_session(loop, seen=None):
    gate = Gate(loop)
    agent = native.Agent(native.FunctionModel(scripted(["wait"], seen=seen), loop), tools=[gate.tool])
    return gate, agent.new_session()


def test_only_a_live_stream_of_the_session_can_be_steered_or_interrupted():
    async def main():
        gate, session = gated_session(asyncio.get_running_loop())
        before = no_active_run(session)
        running = session.run("go")
        await gate.wait_started()
        during_run = no_active_run(session)
        gate.release.set()
        await running
        gate, session = gated_session(asyncio.get_running_loop())
        stream = session.stream("go")
        await gate.wait_started()
        for bad in [lambda: session.steer(1), lambda: session.steer("x", id=2), lambda: session.interrupt(3)]:
            with pytest.raises(TypeError):
                bad()
        gate.release.set()
        await stream.join()
        return before, during_run, no_active_run(session)

    expected = [("no_active_run", "no active run for session")] * 2
    assert run(main()) == (expected, expected, expected)


def test_steering_reaches_the_streaming_run_once_per_id():
    seen = []

    async def main():
        gate, session = gated_session(asyncio.get_running_loop(), seen)
        stream = session.stream("go")
        await gate.wait_started()
        default = await session.steer("again")
        named = [await session.steer("guide", id="s1"), await session.steer("guide", "s1")]
        gate.release.set()
        await stream.join()
        return default, named

    default, named = run(main())
    assert re.fullmatch(r"steering-\d+", default["id"]) and default["kind"] == "steering"
    assert named[0] == named[1] and named[0]["id"] == "s1"
    assert sorted(named[0]) == ["delivery_state", "id", "kind", "pending_delivery", "run_id", "session_id"]
    assert prompt_texts(seen[-1]).count(STEERING + "guide") == 1
    assert prompt_texts(seen[-1]).count(STEERING + "again") == 1


@pytest.mark.parametrize("reason, text", [(None, "agent stream interruption requested"), ("stop now", "stop now")])
def test_interrupting_cancels_the_streaming_run_with_its_reason(reason, text):
    async def main():
        gate, session = gated_session(asyncio.get_running_loop())
        stream = session.stream("go")
        await gate.wait_started()
        returned = session.interrupt(reason) if reason else session.interrupt()
        with pytest.raises(errors.StreamError) as caught:
            await stream.join()
        return returned, str(caught.value), gate.ends, no_active_run(session), (await session.run("next")).output

    returned, error, ends, after, answer = run(main())
    assert returned is None and error == f"agent stream interrupted: {text}" and ends == ["cancelled"]
    assert [code for code, _ in after] == ["no_active_run"] * 2
    assert answer == "done"


async def waiting_session(loop, *turns, tools, seen=None):
    """A session whose run stopped for the approval of "a"; the session and the waiting result."""
    agent = native.Agent(native.FunctionModel(scripted(*turns, seen=seen), loop), tools=tools,
                         approval_required_tools=["a"])
    session = agent.new_session()
    waiting = await session.run("go")
    assert waiting.status == "waiting" and waiting.needs_approval
    return session, waiting


def test_a_run_stopped_for_approval_resumes_in_its_session():
    async def main():
        loop = asyncio.get_running_loop()
        approved = Counted(loop, "a")
        session, _ = await waiting_session(loop, ["a"], tools=[approved.tool])
        resumed = await session.resume_after_hitl(approvals={"a": True})
        other, waiting = await waiting_session(loop, ["a"], tools=[approved.tool])
        with pytest.raises(ValueError, match="^invalid run state: "):
            other.resume_after_hitl_for_state({"run_id": 5})
        with pytest.raises(ValueError, match="^approvals must be a mapping$"):
            other.resume_after_hitl(approvals=["a"])
        for_state = await other.resume_after_hitl_for_state(waiting.raw_state, approvals={"a": True})
        nothing = await refusal(session.resume_after_hitl_stream())
        return resumed, for_state, approved.calls, nothing, (await session.run("next")).status

    resumed, for_state, calls, nothing, after = run(main())
    assert isinstance(resumed, native.RunResult)
    assert [(r.status, r.output) for r in [resumed, for_state]] == [("completed", "done")] * 2
    assert calls == 2
    assert nothing == ("no_waiting_run", "no waiting HITL run state is available")
    assert after == "completed"


def test_a_streamed_continuation_is_the_live_run_of_the_session():
    seen = []

    async def main():
        loop = asyncio.get_running_loop()
        gate = Gate(loop)
        approved = Counted(loop, "a")
        session, _ = await waiting_session(loop, ["a"], ["wait"], tools=[approved.tool, gate.tool], seen=seen)
        continuation = await session.resume_after_hitl_stream(approvals={"a": True})
        await gate.wait_started()
        receipt = await session.steer("guide", id="s1")
        gate.release.set()
        joined = await continuation.join()
        return continuation, receipt, joined.result, no_active_run(session)

    continuation, receipt, result, after = run(main())
    assert isinstance(continuation, native.AgentStream)
    assert receipt["id"] == "s1" and (result.status, result.output) == ("completed", "done")
    assert tool_returns(seen[-1]) == ["a", "wait"] and STEERING + "guide" in prompt_texts(seen[-1])
    assert [code for code, _ in after] == ["no_active_run"] * 2


def test_a_live_stream_refuses_every_resume_at_the_call():
    async def main():
        gate, session = gated_session(asyncio.get_running_loop())
        stream = session.stream("go")
        await gate.wait_started()
        texts = []
        for call in [lambda: session.resume_after_hitl(approvals={"a": True}),
                     lambda: session.resume_after_hitl_for_state({"run_id": 5}),
                     lambda: session.resume_after_hitl_stream()]:
            with pytest.raises(RuntimeError) as caught:
                call()
            texts.append(str(caught.value))
        gate.release.set()
        await stream.join()
        return texts

    assert run(main()) == ["session is busy"] * 3


def test_a_continuation_dropped_unfinished_leaves_its_decisions_for_the_next_streamed_resume():
    seen = []

    async def main():
        loop = asyncio.get_running_loop()
        gate = Gate(loop)
        approved = Counted(loop, "a")
        session, _ = await waiting_session(loop, ["a"], ["wait"], tools=[approved.tool, gate.tool], seen=seen)
        continuation = await session.resume_after_hitl_stream(approvals={"a": True})
        await gate.wait_started()
        # Dropped unfinished, the stream interrupts its run, which never writes back into the session:
        # the session keeps the decisions it injected, so a resume without decisions goes on from them.
        del continuation
        gc.collect()
        await eventually(lambda: gate.ends == ["cancelled"])
        gate.started.clear()
        again = await session.resume_after_hitl_stream()
        await gate.wait_started()
        gate.release.set()
        joined = await again.join()
        return joined.result, approved.calls, gate.ends, await refusal(session.resume_after_hitl_stream())

    result, calls, ends, nothing = run(main())
    assert (result.status, result.output, calls, ends) == ("completed", "done", 1, ["cancelled", "released"])
    assert tool_returns(seen[-1]) == ["a", "wait"]
    assert nothing == ("no_waiting_run", "no waiting HITL run state is available")


def test_cancelling_a_resume_frees_the_session():
    async def main():
        loop = asyncio.get_running_loop()
        # A result or error delivered to the cancelled future would be reported here.
        reported = []
        loop.set_exception_handler(lambda loop, context: reported.append(context))
        gate = Gate(loop, name="a")
        session, _ = await waiting_session(loop, ["a"], tools=[gate.tool])
        pending = session.resume_after_hitl(approvals={"a": True})
        await gate.wait_started()
        pending.cancel()
        await eventually(lambda: gate.ends == ["cancelled"])
        gate.release.set()
        return pending.cancelled(), await session.run("next"), reported

    cancelled, later, reported = run(main())
    assert cancelled and isinstance(later, native.RunResult) and reported == []
