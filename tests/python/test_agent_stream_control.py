"""Acting on a live run through its AgentStream: steering it, posting bus messages to it and
interrupting it, and resuming the stream's session after the run stopped for human decisions, to a
RunResult or as a new live stream."""

import asyncio
import re
import threading

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")

from test_agent_stream import SCHEMA, Gate, eventually, run  # noqa: E402

STEERING = "Steering update from the user:\n"


def tool_returns(messages):
    return [part["name"] for message in messages for part in message.get("parts", [])
            if part["kind"] == "tool_return"]


def prompt_texts(messages):
    return [item["text"] for message in messages for part in message.get("parts", [])
            if part["kind"] == "user_prompt" for item in part["content"]]


def scripted(*turns, seen=None):
    """A model that calls the tools of each turn in order, each once the previous turns' returns are in, then
    answers "done"."""

    def reply(messages, info):
        if seen is not None:
            seen.append(messages)
        done, issued = len(tool_returns(messages)), 0
        for turn in turns:
            if done == issued:
                return {"tool_calls": [{"id": name, "name": name, "arguments": {}} for name in turn]}
            issued += len(turn)
        return "done"

    return reply


class Counted:
    """A tool that answers at once and counts its calls."""

    def __init__(self, loop, name):
        self.calls = 0

        async def call(context, arguments):
            self.calls += 1
            return "ok"

        self.tool = native.PythonTool(name, None, SCHEMA, call, loop)


async def refusal(awaitable):
    with pytest.raises(errors.StateError) as caught:
        await awaitable
    return caught.value.code, str(caught.value)


def test_python_face():
    expected = {
        "steer": "($self, text, id=None)",
        "send_message": "($self, message)",
        "interrupt": "($self, reason=None)",
        "resume_after_hitl": "($self, approvals=None, deferred_results=None)",
        "resume_after_hitl_for_state": "($self, state, approvals=None, deferred_results=None)",
        "resume_after_hitl_stream": "($self, approvals=None, deferred_results=None)",
    }
    assert {name: getattr(native.AgentStream, name).__text_signature__ for name in expected} == expected


def test_steering_reaches_the_run_once_per_id_and_default_ids_never_repeat():
    seen = []

    async def main():
        loop = asyncio.get_running_loop()
        gate = Gate(loop)
        stream = native.Agent(native.FunctionModel(scripted(["wait"], seen=seen), loop), tools=[gate.tool]).stream("go")
        await gate.wait_started()
        defaults = [await stream.steer("again"), await stream.steer("again", id=None)]
        named = [await stream.steer("guide", id="s1"), await stream.steer("guide", "s1")]
        for bad in [lambda: stream.steer(1), lambda: stream.steer("x", id=2)]:
            with pytest.raises(TypeError):
                bad()
        gate.release.set()
        return defaults, named, await stream.join()

    defaults, named, joined = run(main())
    assert all(re.fullmatch(r"steering-\d+", receipt["id"]) for receipt in defaults)
    assert defaults[0]["id"] != defaults[1]["id"]
    assert named[0] == named[1]
    assert (named[0]["id"], named[0]["kind"], named[0]["pending_delivery"]) == ("s1", "steering", True)
    assert joined.result.output == "done"
    # The two default ids are two steers; the repeated "s1" is one.
    assert prompt_texts(seen[-1]).count(STEERING + "again") == 2
    assert prompt_texts(seen[-1]).count(STEERING + "guide") == 1


@pytest.mark.parametrize("end, code", [("join", "already_finished"), ("interrupt", "already_finished"),
                                       ("close_receiver", "receiver_closed")])
def test_control_is_refused_once_the_run_is_over_or_no_longer_received(end, code):
    async def main():
        loop = asyncio.get_running_loop()
        gate = Gate(loop)
        stream = native.Agent(native.FunctionModel(scripted(["wait"]), loop), tools=[gate.tool]).stream("go")
        await gate.wait_started()
        if end == "join":
            gate.release.set()
            await stream.join()
        else:
            getattr(stream, end)()
        refused = [await refusal(stream.steer("x")),
                   await refusal(stream.send_message({"id": "m1", "source": "host", "content": "hi"}))]
        # Interrupting is never refused, and still stops a run nobody receives from.
        assert stream.interrupt() is None
        if end != "join":
            with pytest.raises(errors.StreamError, match="agent stream interrupted"):
                await stream.join()
        return refused, gate.ends

    refused, ends = run(main())
    message = {"already_finished": "agent run has already completed", "receiver_closed": "agent run receiver is closed"}
    assert refused == [(code, message[code])] * 2
    assert ends == (["released"] if end == "join" else ["cancelled"])


def test_an_interrupted_run_reports_cancelling_until_it_ends_with_the_reason():
    async def main():
        loop = asyncio.get_running_loop()
        entered, leave = threading.Event(), threading.Event()

        def block(context, arguments):  # blocks a pool thread: the run cannot end before it returns
            entered.set()
            leave.wait(10)
            return "ok"

        stream = native.Agent(native.FunctionModel(scripted(["block"]), loop),
                              tools=[native.PythonTool("block", None, SCHEMA, block, loop)]).stream("go")
        await eventually(entered.is_set)
        with pytest.raises(TypeError):
            stream.interrupt(3)
        assert stream.interrupt("stop now") is None
        during = stream.status()
        assert stream.interrupt() is None
        leave.set()
        await eventually(lambda: stream.status()["live_state"] == "closed")
        assert stream.interrupt() is None
        with pytest.raises(errors.StreamError) as caught:
            await stream.join()
        return during, str(caught.value), stream.interrupt()

    during, error, after_join = run(main())
    assert (during["cancel_requested"], during["live_state"], during["is_terminal"]) == (True, "cancelling", False)
    assert error == "agent stream interrupted: stop now" and after_join is None


def test_a_bus_message_is_read_at_the_call_and_queued_for_the_run():
    async def main():
        loop = asyncio.get_running_loop()
        gate = Gate(loop)
        stream = native.Agent(native.FunctionModel(scripted(["wait"]), loop), tools=[gate.tool]).stream("go")
        await gate.wait_started()
        with pytest.raises(ValueError, match="^invalid bus message: "):
            stream.send_message(None)
        receipt = await stream.send_message({"id": "m1", "source": "host", "content": "hi"})
        gate.release.set()
        await stream.join()
        return receipt

    receipt = run(main())
    assert (receipt["id"], receipt["kind"], receipt["delivery_state"], receipt["pending_delivery"]) == (
        "m1", "message", "pending_delivery", True)
    assert receipt["run_id"].startswith("run_") and receipt["session_id"].startswith("session_")


async def stopped_for_approval(*turns, tools, approval_required=("a",), seen=None):
    """An Agent.stream run that stopped for approval, joined: the stream and its result."""
    loop = asyncio.get_running_loop()
    agent = native.Agent(native.FunctionModel(scripted(*turns, seen=seen), loop), tools=tools,
                         approval_required_tools=list(approval_required))
    stream = agent.stream("go")
    joined = await stream.join()
    assert joined.result.status == "waiting" and joined.result.needs_approval
    return stream, joined.result


def test_a_stream_stopped_for_approval_resumes_to_a_result_and_then_has_nothing_waiting():
    async def main():
        approved = Counted(asyncio.get_running_loop(), "a")
        stream, waiting = await stopped_for_approval(["a"], tools=[approved.tool])
        assert approved.calls == 0
        result = await stream.resume_after_hitl(approvals={"a": True})
        nothing = [await refusal(stream.resume_after_hitl_stream()),
                   await refusal(stream.resume_after_hitl_stream(approvals={}))]
        return result, approved.calls, nothing

    result, calls, nothing = run(main())
    assert isinstance(result, native.RunResult)
    assert (result.status, result.output, result.is_waiting, calls) == ("completed", "done", False, 1)
    assert nothing == [("no_waiting_run", "no waiting HITL run state is available")] * 2


def test_a_waiting_run_state_given_back_resumes_and_a_malformed_one_is_refused_at_the_call():
    async def main():
        approved = Counted(asyncio.get_running_loop(), "a")
        stream, waiting = await stopped_for_approval(["a"], tools=[approved.tool])
        with pytest.raises(ValueError, match="^invalid run state: "):
            stream.resume_after_hitl_for_state({"run_id": 5})
        with pytest.raises(ValueError, match="^approvals must be a mapping$"):
            stream.resume_after_hitl_for_state(waiting.raw_state, approvals=["a"])
        result = await stream.resume_after_hitl_for_state(waiting.raw_state, approvals={"a": True})
        return result, approved.calls

    result, calls = run(main())
    assert (result.status, result.output, calls) == ("completed", "done", 1)


def test_the_continuation_stream_delivers_the_resumed_run():
    async def main():
        approved = Counted(asyncio.get_running_loop(), "a")
        stream, waiting = await stopped_for_approval(["a"], tools=[approved.tool])
        continuation = await stream.resume_after_hitl_stream(approvals={"a": True})
        received = []
        while (event := await continuation.recv()) is not None:
            received.append(event)
        return continuation, received, await continuation.join(), approved.calls

    continuation, received, joined, calls = run(main())
    assert isinstance(continuation, native.AgentStream)
    assert received and [event.raw for event in received] == [event.raw for event in joined.events]
    assert (joined.result.status, joined.result.output, calls) == ("completed", "done", 1)


def test_decisions_that_do_not_fit_the_waiting_run_fail_the_awaitable_with_their_code():
    async def main():
        loop = asyncio.get_running_loop()

        async def later(context, arguments):
            raise errors.CallDeferred("later")

        tools = [Counted(loop, "a").tool, Counted(loop, "b").tool, native.PythonTool("c", None, SCHEMA, later, loop)]
        stream, waiting = await stopped_for_approval(["a", "b", "c"], tools=tools, approval_required=("a", "b"))
        deferred = {"deferred_id": waiting.pending_deferred[0]["deferred_id"], "status": "completed", "response": "x"}
        both, one = {"a": True, "b": True}, {"results": [deferred]}
        return [await refusal(stream.resume_after_hitl(approvals={**both, "zz": True}, deferred_results=one)),
                await refusal(stream.resume_after_hitl(approvals={"a": True}, deferred_results=one)),
                await refusal(stream.resume_after_hitl(approvals=both, deferred_results={"results": [deferred] * 2}))]

    codes = [code for code, message in run(main())]
    assert codes == ["incompatible_interaction", "missing_interaction", "duplicate_interaction"]


@pytest.mark.parametrize("creator", ["agent", "session"])
def test_a_continuation_holds_the_session_until_it_is_finished(creator):
    seen = []

    async def main():
        loop = asyncio.get_running_loop()
        gate = Gate(loop)
        approved = Counted(loop, "a")
        agent = native.Agent(native.FunctionModel(scripted(["a"], ["wait"], seen=seen), loop),
                             tools=[approved.tool, gate.tool], approval_required_tools=["a"])
        session = agent.new_session() if creator == "session" else None
        first = session.stream("go") if session else agent.stream("go")
        busy = []

        def expect_busy(call):
            with pytest.raises(RuntimeError, match="^session is busy$"):
                call()
            busy.append(True)

        # The first stream holds its session until it is finished.
        expect_busy(lambda: first.resume_after_hitl(approvals={"a": True}))
        assert (await first.join()).result.status == "waiting"
        continuation = await first.resume_after_hitl_stream(approvals={"a": True})
        await gate.wait_started()
        expect_busy(lambda: first.resume_after_hitl_stream(approvals={"a": True}))
        expect_busy(lambda: first.resume_after_hitl(approvals={"a": True}))
        expect_busy(lambda: continuation.resume_after_hitl_for_state({}, approvals={"a": True}))
        if session:
            expect_busy(lambda: session.run("meanwhile"))
        gate.release.set()
        finished = (await continuation.join()).result
        later = await session.run("next") if session else None
        return finished, later, approved.calls, gate.ends, busy

    finished, later, calls, ends, busy = run(main())
    assert (finished.status, finished.output, calls, ends) == ("completed", "done", 1, ["released"])
    if creator == "session":
        # The session's history holds the continued turn: both tools' returns and its answer.
        assert later.status == "completed"
        assert tool_returns(seen[-1]) == ["a", "wait"]
        assert prompt_texts(seen[-1])[-1] == "next"


def test_a_stream_bound_to_no_session_cannot_resume_whatever_its_arguments():
    async def main():
        stream = probe.unbound_stream(native.Agent(native.TestModel()), "go")
        for call in [lambda: stream.resume_after_hitl(approvals=5),
                     lambda: stream.resume_after_hitl_for_state({"run_id": 5}, approvals=5),
                     lambda: stream.resume_after_hitl_stream(deferred_results=5)]:
            with pytest.raises(RuntimeError, match="^stream is not bound to a resumable session$"):
                call()
        return (await stream.result()).output

    assert run(main()) == "ok"


def test_cancelling_a_resume_aborts_the_continuation_and_frees_the_session():
    async def main():
        loop = asyncio.get_running_loop()
        # A result or error delivered to the cancelled future would be reported here.
        reported = []
        loop.set_exception_handler(lambda loop, context: reported.append(context))
        gate = Gate(loop, name="a")
        stream, waiting = await stopped_for_approval(["a"], tools=[gate.tool])
        pending = stream.resume_after_hitl(approvals={"a": True})
        await gate.wait_started()
        pending.cancel()
        await eventually(lambda: gate.ends == ["cancelled"])
        gate.release.set()
        result = await stream.resume_after_hitl(approvals={"a": True})
        return pending.cancelled(), result, gate.ends, reported

    cancelled, result, ends, reported = run(main())
    assert cancelled and result.status == "completed" and ends == ["cancelled", "released"]
    assert reported == []
