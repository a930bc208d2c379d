"""Running an Agent from Python and reading what happened: `Agent.run`, the RunResult it resolves to,
how pending approvals and deferred calls are projected, and how a run fails or is cancelled."""

import asyncio

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object"}


def has_tool_return(messages):
    return any(part["kind"] == "tool_return" for message in messages for part in message.get("parts", []))


def calls_then(calls, final="done", seen=None):
    """A model callback: the tool calls first, "done" once a tool return is in the conversation."""

    def reply(messages, info):
        if seen is not None:
            seen.append(messages)
        if has_tool_return(messages) or not calls:
            return final
        return {"tool_calls": [{"id": name, "name": name, "arguments": {}} for name in calls]}

    return reply


def python_tool(name, callback, loop, **options):
    return native.PythonTool(name, None, SCHEMA, callback, loop, **options)


def assert_sorted_keys(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value)
        for item in value.values():
            assert_sorted_keys(item)
    elif isinstance(value, list):
        for item in value:
            assert_sorted_keys(item)


def test_python_face():
    assert native.Agent.run.__text_signature__ == "($self, prompt)"
    for cls, doc in [(native.RunResult, "Python run result projection."),
                     (native.StreamRunResult, "Result of a collected stream run."),
                     (native.StreamEvent, "Python-friendly stream event with typed kind and raw JSON record.")]:
        assert cls.__doc__ == doc
        with pytest.raises(TypeError):
            cls()


def test_a_run_that_stops_for_two_approvals_and_a_deferred_call():
    async def fine(context, arguments):
        return "ok"

    async def later(context, arguments):
        raise errors.CallDeferred("later")

    async def main():
        loop = asyncio.get_running_loop()
        tools = [python_tool("a", fine, loop), python_tool("b", fine, loop), python_tool("c", later, loop)]
        agent = native.Agent(native.FunctionModel(calls_then(["a", "b", "c"]), loop), tools=tools,
                             approval_required_tools=["a", "b"])
        return await agent.run("go")

    result = asyncio.run(main())
    assert isinstance(result, native.RunResult)
    assert (result.status, result.is_waiting, result.needs_approval, result.output) == ("waiting", True, True, "")
    run_id = result.raw_state["run_id"]
    state_ids = [part["tool_call_id"] for part in result.raw_state["pending_approval_tool_returns"]]
    assert [entry["approval_id"] for entry in result.pending_approvals] == [f"approval_{run_id}_{id}" for id in state_ids]
    assert [(entry["name"], entry["tool_name"]) for entry in result.pending_approvals] == [("a", "a"), ("b", "b")]
    [deferred] = result.pending_deferred
    assert deferred["deferred_id"] == f"deferred_{run_id}_{deferred['tool_call_id']}" and deferred["tool_name"] == "c"
    assert "approval_id" not in deferred and "deferred_id" not in result.pending_approvals[0]
    for value in [result.pending_approvals, result.pending_deferred, result.messages, result.raw_state]:
        assert_sorted_keys(value)


STATE = {"run_id": "run_x", "conversation_id": "conv_x", "status": "waiting", "message_history": [], "run_step": 0,
         "usage": {}}


def part(tool_call_id, name="t"):
    return {"tool_call_id": tool_call_id, "name": name, "content": "x"}


@pytest.mark.parametrize(
    "result, expected",
    [
        # (RunResult source, (status, is_waiting, needs_approval, approval ids, deferred ids, structured output))
        ({"state": STATE}, ("waiting", True, False, [], [], None)),
        ({"state": {**STATE, "status": "running", "deferred_tool_returns": [part("c")]}},
         ("running", True, True, [], ["deferred_run_x_c"], None)),
        ({"state": {**STATE, "status": "completed", "pending_approval_tool_returns": [part("a"), part("b")]}},
         ("completed", True, True, ["approval_run_x_a", "approval_run_x_b"], [], None)),
        ({"state": {**STATE, "status": "completed"}, "output": "hi", "structured_output": None},
         ("completed", False, False, [], [], None)),
        ({"state": {**STATE, "status": "completed"}, "structured_output": {"answer": [1, "two"]}},
         ("completed", False, False, [], [], {"answer": [1, "two"]})),
    ],
)
def test_projection(result, expected):
    projected = probe.run_result(result)
    assert (projected.status, projected.is_waiting, projected.needs_approval,
            [entry["approval_id"] for entry in projected.pending_approvals],
            [entry["deferred_id"] for entry in projected.pending_deferred], projected.structured_output) == expected
    assert projected.output == result.get("output", "")
    for entry in projected.pending_approvals + projected.pending_deferred:
        assert entry["tool_name"] == entry["name"]


def test_every_read_is_a_new_object():
    message = {"kind": "request", "parts": [{"kind": "user_prompt", "content": [{"kind": "text", "text": "hi"}]}]}
    result = probe.run_result({"state": {**STATE, "pending_approval_tool_returns": [part("a")]}, "messages": [message]})
    for name in ["messages", "raw_state", "pending_approvals"]:
        first, second = getattr(result, name), getattr(result, name)
        assert first == second and first is not second
        first.clear()
        assert getattr(result, name) == second


def test_stream_results_copy_their_records():
    async def main():
        return await probe.run_agent(native.TestModel(text="hi"), "go")

    records = asyncio.run(main())["records"]
    collected = probe.stream_run_result({"state": STATE}, records)
    events = collected.events
    assert [event.raw for event in events] == records
    assert all(event.kind == event.raw["event"]["kind"] for event in events)
    assert collected.events is not events and collected.result.status == "waiting"
    empty = probe.stream_run_result({"state": STATE}, [])
    assert empty.events == [] and empty.result.raw_state == collected.result.raw_state


@pytest.mark.parametrize(
    ("kind", "raised", "message"),
    [
        ("result", ValueError, "serialization failed: bad float"),
        ("record", RuntimeError, "failed to serialize stream record: bad float"),
    ],
)
def test_a_failed_write_raises_the_builtin_class_it_names(kind, raised, message):
    with pytest.raises(raised) as caught:
        probe.raise_write_error(kind, "bad float")
    assert type(caught.value) is raised and str(caught.value) == message


def test_runs_start_from_a_fresh_context_each_time():
    seen = []

    async def main():
        loop = asyncio.get_running_loop()
        agent = native.Agent(native.FunctionModel(calls_then([], seen=seen), loop))
        first = await agent.run("one")
        second = await agent.run("two")
        gathered = await asyncio.gather(agent.run("three"), agent.run("four"))
        return first, second, gathered

    first, second, gathered = asyncio.run(main())
    assert [result.output for result in [first, second, *gathered]] == ["done"] * 4
    prompts = [{item["text"] for message in messages for part in message["parts"] if part["kind"] == "user_prompt"
                for item in part["content"]} & {"one", "two", "three", "four"} for messages in seen]
    assert prompts[:2] == [{"one"}, {"two"}] and sorted(prompts[2:], key=min) == [{"four"}, {"three"}]
    assert [len(result.messages) for result in [first, second, *gathered]] == [2] * 4


def test_a_tool_sees_the_agents_environment_and_security():
    seen = {}

    async def look(context, arguments):
        seen["environment"] = context.environment.id
        seen["security"] = context.raw_context.get("security")
        return "ok"

    async def main():
        loop = asyncio.get_running_loop()
        agent = native.Agent(native.FunctionModel(calls_then(["look"]), loop), tools=[python_tool("look", look, loop)],
                             environment=native.EnvironmentProvider.virtual_provider("box"),
                             security={"shell_review": {"enabled": True}})
        return await agent.run("go")

    assert asyncio.run(main()).output == "done"
    assert seen["environment"] == "box"
    assert seen["security"]["shell_review"]["enabled"] is True


def test_call_time_failures_start_nothing():
    agent = native.Agent(native.TestModel())
    with pytest.raises(TypeError) as caught:
        agent.run(1)
    assert caught.value.__notes__ == ["while processing 'prompt'"]
    with pytest.raises(RuntimeError, match="no running event loop"):
        agent.run("go")


def test_cancelling_the_future_aborts_the_run():
    events, seen, unhandled = {}, [], []

    async def waits(context, arguments):
        events["started"].set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            events["cancelled"].set()
            raise
        return "late"

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: unhandled.append(context))
        events.update(started=asyncio.Event(), cancelled=asyncio.Event())
        agent = native.Agent(native.FunctionModel(calls_then(["waits"], seen=seen), loop),
                             tools=[python_tool("waits", waits, loop)])
        future = agent.run("go")
        await events["started"].wait()
        future.cancel()
        # Only the native side can cancel the tool's coroutine: its call was dropped with the run.
        await asyncio.wait_for(events["cancelled"].wait(), 5)
        # Room for anything the aborted run might still do: a model step after the tool's failure,
        # or a late delivery onto the cancelled future.
        await asyncio.sleep(0.05)
        return future

    future = asyncio.run(main())
    assert future.cancelled()
    assert len(seen) == 1 and unhandled == []


def test_run_failures_are_package_errors():
    def raising(messages, info):
        raise RuntimeError("model down")

    async def retry(context, arguments):
        raise errors.ModelRetry("try again")

    async def main():
        loop = asyncio.get_running_loop()
        failures = []
        always_calls = lambda messages, info: {"tool_calls": [{"id": "f", "name": "flaky", "arguments": {}}]}
        agents = [native.Agent(native.FunctionModel(raising, loop)),
                  native.Agent(native.FunctionModel(always_calls, loop),
                               tools=[python_tool("flaky", retry, loop, max_retries=1)])]
        for agent in agents:
            with pytest.raises(errors.QuorvantisError) as caught:
                await agent.run("go")
            failures.append(caught.value)
        return failures

    model_failure, tool_failure = asyncio.run(main())
    assert type(model_failure) is errors.ModelError and "model down" in str(model_failure)
    assert type(tool_failure) is errors.ToolError
    assert str(tool_failure) == 'tool "flaky" exceeded max retries count of 1'
