"""Live runs from Python: `_native.AgentStream` as `Agent.stream` and `AgentSession.stream` make it:
receiving records while the run goes on, status, finishing by join, result or detach, dropping it."""

import asyncio
import gc

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object", "properties": {}}


def run(coroutine):
    return asyncio.run(coroutine)


def calling(name, final="done"):
    """A model that calls the tool `name` once, then answers `final`."""
    return native.TestModel(responses=[native.TestModel.tool_call_response([{"id": "c1", "name": name}]),
                                       {"text": final}])


class Gate:
    """A tool that waits until released, recording how its call ended."""

    def __init__(self, loop, name="wait"):
        self.started = asyncio.Event()
        self.release = asyncio.Event()
        self.ends = []

        async def wait(context, arguments):
            self.started.set()
            try:
                await self.release.wait()
                self.ends.append("released")
                return "opened"
            except asyncio.CancelledError:
                self.ends.append("cancelled")
                raise

        self.tool = native.PythonTool(name, "Wait for the gate.", SCHEMA, wait, loop)

    async def wait_started(self):
        await asyncio.wait_for(self.started.wait(), 10)


async def gated_stream(**stream_options):
    """A stream whose run waits in a tool until the gate is released."""
    gate = Gate(asyncio.get_running_loop())
    agent = native.Agent(calling("wait"), tools=[gate.tool])
    stream = agent.stream("go", **stream_options)
    await gate.wait_started()
    return gate, stream


async def waiting_recv(stream):
    """A `recv` left waiting: every record up to the tool call is read, and the run waits in the tool."""
    while (await stream.recv()).kind != "tool_call":
        pass
    pending = asyncio.ensure_future(stream.recv())
    # The status is busy once the waiting `recv` holds the slot.
    await eventually(lambda: not _answers(stream.status))
    assert not pending.done()
    return pending


async def eventually(predicate, timeout=10.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "condition not reached"
        await asyncio.sleep(0.01)


CLOSED = {"buffer_size": 256, "current_error": None, "drop_policy": "backpressure", "dropped_events": 0,
          "is_terminal": True, "live_state": "closed", "options": {"buffer_size": 256, "drop_policy": "backpressure"},
          "receiver_closed": True}


INTERRUPTED = {"kind": "interrupted", "message": "stream interrupted"}


def test_python_face():
    assert native.AgentStream.__doc__ == "Live Python stream handle over Quorvantis stream records."
    with pytest.raises(TypeError):
        native.AgentStream()
    for name in ["recv", "close_receiver", "status", "join", "result", "detach", "recoverable_state"]:
        assert getattr(native.AgentStream, name).__text_signature__ == "($self)", name
    assert native.Agent.stream.__text_signature__ == (
        "($self, prompt, instructions=None, tools=None, replace_tools=False, model_settings=None, request_params=None, "
        "output_schema=None, output_policy=None, trace_metadata=None, toolsets=None, environment=None, "
        "context_metadata=None, tool_config=None, security=None)")


def test_a_slow_reader_receives_every_record_in_order_and_join_holds_them_all():
    async def main():
        stream = probe.delta_session(1000).stream("go")
        received = []
        while (event := await stream.recv()) is not None:
            received.append(event)
            if len(received) % 100 == 0:
                await asyncio.sleep(0.05)  # the run fills the queue and waits for the reader
        status = stream.status()
        joined = await stream.join()
        return received, status, joined

    received, status, joined = run(main())
    deltas = [event.raw["event"]["event"]["text"] for event in received
              if event.kind == "model_stream" and event.raw["event"]["event"]["kind"] == "part_delta"]
    assert deltas == [f"d{i}" for i in range(1000)]
    assert all(event.kind == event.raw["event"]["kind"] for event in received)
    assert [event.raw["sequence"] for event in received] == sorted(event.raw["sequence"] for event in received)
    assert status["dropped_events"] == 0 and status["drop_policy"] == "backpressure" and status["buffer_size"] == 256
    assert [event.raw for event in joined.events] == [event.raw for event in received]
    assert joined.result.output == "".join(f"d{i}" for i in range(1000))


@pytest.mark.parametrize("finish", ["join", "result"])
def test_finishing_without_reading_does_not_wait_for_queue_space(finish):
    async def main():
        stream = probe.delta_session(1000).stream("go")
        outcome = await asyncio.wait_for(getattr(stream, finish)(), 30)
        return stream, outcome, await stream.recv(), stream.status(), await stream.recoverable_state()

    stream, outcome, after, status, state = run(main())
    result = outcome.result if finish == "join" else outcome
    assert result.output.startswith("d0d1d2") and after is None
    if finish == "join":
        assert len([e for e in outcome.events if e.kind == "model_stream"]) >= 1000
    assert status == {**CLOSED, "cancel_requested": False}
    assert state["message_history"][-1]["kind"] == "response"


def test_a_finished_stream_refuses_a_second_finish_and_is_busy_only_while_a_recv_waits():
    async def main():
        gate, stream = await gated_stream()
        pending = await waiting_recv(stream)
        busy = []
        for call in [stream.status, stream.close_receiver]:
            with pytest.raises(RuntimeError) as caught:
                call()
            busy.append(str(caught.value))
        gate.release.set()
        assert (await pending) is not None
        joined = await stream.join()
        failures = []
        for second in [stream.join, stream.result]:
            with pytest.raises(errors.StreamError) as caught:
                await second()
            failures.append(str(caught.value))
        assert stream.close_receiver() is None
        return busy, joined, failures, stream.status()

    busy, joined, failures, status = run(main())
    assert busy == ["stream is busy"] * 2
    assert joined.result.output == "done"
    assert failures == ["stream has already completed"] * 2
    assert status == {**CLOSED, "cancel_requested": False}


def test_cancelling_a_pending_recv_frees_the_slot_and_loses_no_record():
    async def main():
        gate, stream = await gated_stream()
        pending = await waiting_recv(stream)
        pending.cancel()
        await eventually(lambda: _answers(stream.status))
        gate.release.set()
        kinds = []
        while (event := await stream.recv()) is not None:
            kinds.append(event.kind)
        return kinds, await stream.result()

    kinds, result = run(main())
    assert "tool_return" in kinds and kinds[-1] == "run_complete"
    assert result.output == "done"


def _answers(call):
    try:
        call()
        return True
    except RuntimeError:
        return False


async def status_once(stream, key):
    """The first status with `key` set. The status is busy while a background finish holds the
    handle, so the status that showed it is kept: a second look may come while the finish holds it."""
    seen = []

    def shown():
        try:
            seen.append(stream.status())
        except RuntimeError:
            return False
        return seen[-1][key]

    await eventually(shown)
    return seen[-1]


async def handle_taken(stream):
    """Waits until the background finish of `detach` has taken the handle and closed the receiver."""
    return await status_once(stream, "receiver_closed")


def test_close_receiver_keeps_queued_records_and_join_still_has_all():
    async def main():
        stream = probe.delta_session(10).stream("go")
        await eventually(lambda: stream.status()["is_terminal"])
        stream.close_receiver()
        received = []
        while (event := await stream.recv()) is not None:
            received.append(event.raw)
        return stream.status()["receiver_closed"], received, await stream.join()

    receiver_closed, received, joined = run(main())
    assert receiver_closed
    assert received == [event.raw for event in joined.events] and received[-1]["event"]["kind"] == "run_complete"


def test_the_result_of_a_stream_nothing_else_holds():
    async def main():
        return await native.Agent(native.TestModel("the answer")).stream("go").result()

    assert run(main()).output == "the answer"


def test_dropping_an_unfinished_stream_cancels_its_run_and_a_detached_one_runs_on():
    async def main():
        dropped_gate, stream = await gated_stream()
        del stream
        gc.collect()
        await eventually(lambda: dropped_gate.ends)

        detached_gate, stream = await gated_stream()
        stream.detach()
        status_while_running = await handle_taken(stream)
        del stream
        gc.collect()
        await asyncio.sleep(0.05)
        detached_gate.release.set()
        await eventually(lambda: detached_gate.ends)
        return dropped_gate.ends, detached_gate.ends, status_while_running

    dropped, detached, status = run(main())
    assert dropped == ["cancelled"]
    assert detached == ["released"]
    assert status["live_state"] == "active" and not status["is_terminal"] and status["receiver_closed"]


def test_after_detach_the_status_follows_the_run_and_finishes_are_refused():
    async def main():
        gate, stream = await gated_stream()
        stream.detach()
        # Refused at once, before the background finish has taken the handle.
        assert await stream.recv() is None
        for finish in [stream.join, stream.result]:
            with pytest.raises(errors.StreamError, match="^stream has already completed$"):
                await finish()
        stream.detach()
        running = await handle_taken(stream)
        gate.release.set()
        ended = await status_once(stream, "is_terminal")
        return running, ended, await stream.recoverable_state()

    running, ended, state = run(main())
    assert running["live_state"] == "active" and not running["is_terminal"]
    assert ended == {**CLOSED, "cancel_requested": False}
    assert state["message_history"][-1]["parts"][0]["text"] == "done"


async def ended_stream(ending):
    """A stream whose run has ended by being interrupted, or by its model failing."""
    if ending == "interrupted":
        gate, stream = await gated_stream()
        stream.interrupt("stop")
    else:
        def failing(messages, info):
            raise RuntimeError("model down")

        stream = native.Agent(native.FunctionModel(failing, asyncio.get_running_loop())).stream("go")
    await eventually(lambda: stream.status()["is_terminal"])
    return stream


async def finished_status(stream, finish):
    if finish == "detach":
        stream.detach()
    else:
        with pytest.raises(errors.QuorvantisError):
            await getattr(stream, finish)()

    # Busy while the finish holds the handle: the status that showed it closed is kept, as a second
    # look may come while the finish still holds it.
    seen = []

    def closed():
        try:
            seen.append(stream.status())
        except RuntimeError:
            return False
        return seen[-1]["receiver_closed"] and seen[-1]["is_terminal"]

    await eventually(closed)
    return seen[-1]


@pytest.mark.parametrize("finish", ["join", "result", "detach"])
@pytest.mark.parametrize("ending, error", [
    ("interrupted", INTERRUPTED),
    ("failed", {"kind": "agent", "message": "model transport failed"}),  # the error's public message
])
def test_the_status_keeps_why_the_run_ended_once_the_handle_is_gone(ending, error, finish):
    async def main():
        stream = await ended_stream(ending)
        before = stream.status()["current_error"]
        return before, await finished_status(stream, finish)

    before, after = run(main())
    assert before == error
    assert after == {**CLOSED, "cancel_requested": ending == "interrupted", "current_error": before}


def test_interrupting_through_a_dropped_stream_while_a_finish_is_pending():
    """A pending join keeps the stream: dropping the object interrupts nothing; cancelling the join
    then lets go of it, and the run is interrupted."""
    async def main():
        gate, stream = await gated_stream()
        joining = asyncio.ensure_future(stream.join())
        await asyncio.sleep(0.05)
        del stream
        gc.collect()
        await asyncio.sleep(0.1)
        assert gate.ends == []
        joining.cancel()
        await eventually(lambda: gate.ends)
        return gate.ends

    assert run(main()) == ["cancelled"]


async def when_free(call, timeout=10.0):
    """Awaits `call()` once it is no longer refused as busy."""
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        try:
            future = call()
        except RuntimeError:
            assert asyncio.get_running_loop().time() < deadline, "stayed busy"
            await asyncio.sleep(0.01)
            continue
        return await future


def user_prompts(state):
    return [p["content"][0]["text"] for m in state["message_history"] for p in m.get("parts", [])
            if p["kind"] == "user_prompt" and "quorvantis_context_origin" not in p.get("metadata", {})]


@pytest.mark.parametrize("finish", ["join", "result"])
@pytest.mark.parametrize("bound", ["session", "durable runtime"])
def test_a_cancelled_finish_interrupts_the_run_and_still_writes_it_back(bound, finish):
    """Cancelling a pending join or result gives the run up: its tool sees the cancellation, the
    session or runtime is free again only once the run has ended, and holds the interrupted turn."""
    async def main():
        loop = asyncio.get_running_loop()
        started, cancelled = asyncio.Event(), asyncio.Event()

        async def wait(context, arguments):
            started.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.set()
                raise

        tool = native.PythonTool("wait", "Wait.", SCHEMA, wait, loop)
        store = None
        if bound == "session":
            owner = native.Agent(calling("wait"), tools=[tool]).new_session()
            export = lambda: owner.export_state("full")  # noqa: E731
        else:
            store = native.SqliteSessionStore.in_memory()
            owner = native.AgentRuntime(calling("wait"), tools=[tool], session_store=store)
            export = owner.export_full_state
        stream = owner.stream("go")
        await asyncio.wait_for(started.wait(), 10)
        pending = asyncio.ensure_future(getattr(stream, finish)())
        await handle_taken(stream)
        pending.cancel()
        await asyncio.wait_for(cancelled.wait(), 10)
        await eventually(lambda: _answers(export))
        ended = stream.status()  # read once the owner was seen free: the run had ended by then
        written_back = export()
        after = await when_free(lambda: owner.run("next"))
        final = await stream.recoverable_state()
        runs = await store.list_runs(owner.durable_session_id) if store else []
        return pending, ended, written_back, after, final, runs

    pending, ended, written_back, after, final, runs = run(main())
    assert pending.cancelled()
    assert ended == {**CLOSED, "cancel_requested": True, "current_error": INTERRUPTED}
    assert user_prompts(final) == ["go"]
    assert written_back["message_history"] == final["message_history"]
    assert user_prompts(after.raw_state) == ["go", "next"]
    if bound != "session":
        assert sorted(record["status"] for record in runs) == ["cancelled", "completed"]
