"""Python coroutine functions as agent tools: `_native.PythonTool`, `_native.ToolResult` and how a
tool's result or exception reaches the run."""

import asyncio
import gc
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object", "properties": {"x": {"type": "integer"}}}


def run(coroutine):
    return asyncio.run(coroutine)


def tool_of(callback, loop, name="echo", **options):
    return native.PythonTool(name, "Echo the arguments.", SCHEMA, callback, loop, **options)


def calling(*calls, final="done"):
    """A scripted model that calls the tools given as (name, arguments) at once, then answers."""
    batch = [{"id": f"c{i}", "name": name, "arguments": arguments} for i, (name, arguments) in enumerate(calls)]
    return native.TestModel(responses=[native.TestModel.tool_call_response(batch), {"text": final}])


def tool_returns(outcome):
    return [record["event"]["tool_return"] for record in outcome["records"]
            if record["event"]["kind"] == "tool_return"]


async def call_once(callback, arguments=None, **options):
    """Runs one call of a tool over `callback` in a scripted run: its tool return."""
    tool = tool_of(callback, asyncio.get_running_loop(), **options)
    outcome = await probe.run_agent(calling(("echo", arguments or {"x": 1})), "go", [tool])
    return tool_returns(outcome)[0]


# --- construction


def test_python_face():
    assert native.PythonTool.__doc__ == "Native handle for a Python-backed Quorvantis tool."
    assert native.ToolResult.__doc__ == "Python-visible Quorvantis tool result."
    assert str(inspect.signature(native.PythonTool)) == (
        "(name, description, parameters_schema, callback, event_loop, return_schema=None, metadata=None, "
        "strict=None, sequential=None, timeout_ms=None, max_retries=None)")
    assert str(inspect.signature(native.ToolResult)) == (
        "(content, metadata=None, app_value=None, model_content=None, user_content=None, private_metadata=None)")
    assert native.PythonTool.__module__ == native.ToolResult.__module__ == "quorvantis._native"
    with pytest.raises(TypeError):
        type("Sub", (native.PythonTool,), {})


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ({"name": " "}, ValueError, "tool name must not be empty"),
        ({"name": "\t\n"}, ValueError, "tool name must not be empty"),
        ({"parameters_schema": [1]}, ValueError, "parameters_schema must be a JSON object"),
        ({"parameters_schema": "schema"}, ValueError, "parameters_schema must be a JSON object"),
        ({"metadata": [1]}, ValueError, "metadata must be a JSON object"),
        ({"parameters_schema": {"x": {1, 2}}}, TypeError, "not JSON serializable"),
        ({"timeout_ms": -1}, OverflowError, "timeout_ms"),
        ({"max_retries": -1}, OverflowError, "max_retries"),
        ({"timeout_ms": 2**64}, OverflowError, "timeout_ms"),
        ({"name": 5}, TypeError, "name"),
        ({"description": 5}, TypeError, "description"),
        ({"strict": 1}, TypeError, "strict"),
        ({"sequential": "yes"}, TypeError, "sequential"),
        ({"timeout_ms": "5"}, TypeError, "timeout_ms"),
        ({"max_retries": 1.5}, TypeError, "max_retries"),
    ],
)
def test_constructor_refuses(arguments, error, text):
    given = {"name": "t", "description": None, "parameters_schema": {}, "callback": print, "event_loop": None}
    with pytest.raises(error) as caught:
        native.PythonTool(**{**given, **arguments})
    assert text in str(caught.value)


UNENCODABLE = "to\ud800ol"


@pytest.mark.parametrize("build, parameter", [
    (lambda: native.PythonTool(UNENCODABLE, None, {}, print, None), "name"),
    (lambda: native.PythonTool(name=UNENCODABLE, description=None, parameters_schema={}, callback=print,
                               event_loop=None), "name"),
    (lambda: native.PythonTool("t", UNENCODABLE, {}, print, None), "description"),
    (lambda: native.CapabilityBundle(UNENCODABLE), "name"),
])
def test_a_str_that_cannot_be_encoded_is_an_argument_error_naming_its_parameter(build, parameter):
    with pytest.raises(TypeError) as caught:
        build()
    assert str(caught.value) == (
        f"argument '{parameter}': 'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed")


def test_constructor_accepts_and_keeps():
    tool = native.PythonTool(" spaced ", None, {}, print, None, return_schema=[{"type": "string"}])
    assert tool.name == " spaced "
    assert tool.definition_json() == {"name": " spaced ", "parameters": {}, "return_schema": [{"type": "string"}]}
    with pytest.raises(TypeError):
        native.PythonTool("t", None, {}, print)


def test_definition_goldens():
    tool = native.PythonTool("lookup", "Look it up.", SCHEMA, print, None, return_schema={"type": "string"},
                             metadata={"max_retries": 9, "owner": "me"}, strict=True, sequential=False,
                             timeout_ms=1500, max_retries=2)
    assert tool.definition_json() == {
        "name": "lookup",
        "description": "Look it up.",
        "parameters": SCHEMA,
        "return_schema": {"type": "string"},
        "strict": True,
        "sequential": False,
        "metadata": {"max_retries": 2, "owner": "me", "timeout_ms": 1500},
    }
    plain = native.PythonTool("plain", None, {}, print, None, metadata=None, strict=None, sequential=None)
    assert plain.definition_json() == {"name": "plain", "parameters": {}}


def test_tool_result_fields():
    result = native.ToolResult(None, app_value=None)
    assert (result.content, result.app_value, result.metadata, result.private_metadata) == (None, None, {}, {})
    full = native.ToolResult({"a": [1]}, {"m": 1}, "app", {"model": 1}, ["user"], {"p": True})
    assert (full.content, full.metadata, full.app_value, full.model_content, full.user_content,
            full.private_metadata) == ({"a": [1]}, {"m": 1}, "app", {"model": 1}, ["user"], {"p": True})
    assert full.content is not full.content
    for bad in ({"metadata": 5}, {"private_metadata": "x"}):
        with pytest.raises(ValueError, match="^metadata must be a JSON object$"):
            native.ToolResult("c", **bad)


# --- results


class Dumped:
    """Offers the two dump methods a model object has."""

    def model_dump_json(self):
        return '{"dumped": true}'

    def model_dump(self):
        return {"dumped": "dict"}


class DictOnly:
    def model_dump(self):
        return {"dumped": "dict"}


@pytest.mark.parametrize(
    "value, content, metadata, private",
    [
        ({"got": 1}, {"got": 1}, None, None),
        (None, None, None, None),
        (Dumped(), {"dumped": True}, None, None),
        (DictOnly(), {"dumped": "dict"}, None, None),
        (native.ToolResult("text", metadata={"source": "t"}), "text", {"source": "t"}, None),
        (native.ToolResult("text", private_metadata={}), "text", None, None),
        (native.ToolResult("text", private_metadata={"secret": 1}), "text", None, {"secret": 1}),
    ],
)
def test_results_become_tool_returns(value, content, metadata, private):
    async def callback(context, arguments):
        return value

    returned = run(call_once(callback))
    assert returned["is_error"] is False
    assert returned["content"] == content
    for key, expected in metadata.items() if metadata else ():
        assert returned["metadata"][key] == expected
    assert returned.get("private_metadata") == private


def test_the_callback_sees_a_context_and_the_arguments():
    seen = []

    async def callback(context, arguments):
        seen.append((type(context).__name__, arguments, asyncio.get_running_loop()))
        return "ok"

    async def main():
        await call_once(callback, {"x": 7})
        return asyncio.get_running_loop()

    loop = run(main())
    assert seen == [("ToolContext", {"x": 7}, loop)]


@pytest.mark.parametrize("kind", ["set result", "plain def"])
def test_values_that_cannot_serve_are_execution_errors_naming_type_error(kind):
    async def set_result(context, arguments):
        return {1, 2}

    def plain(context, arguments):
        return {"got": arguments}

    returned = run(call_once(set_result if kind == "set result" else plain, max_retries=0))
    assert returned["metadata"]["error_kind"] == "execution"
    assert returned["metadata"]["message"].startswith("TypeError: ")


NOT_A_COROUTINE = "TypeError: A coroutine object is required"


@pytest.mark.parametrize("kind, bodies_run, tool_retry", [
    # Every call of a plain def fails once its body ran: calling it again would only run the body again.
    ("plain def", 1, 0),
    # The same exception raised by a coroutine is an ordinary failure, retried as usual.
    ("coroutine raising it", 4, 3),
])
def test_a_plain_def_runs_once_with_the_failure_it_always_had(kind, bodies_run, tool_retry):
    bodies = []

    def plain(context, arguments):
        bodies.append(arguments)
        return {"got": arguments}

    async def raising(context, arguments):
        bodies.append(arguments)
        raise TypeError("A coroutine object is required")

    returned = run(call_once(plain if kind == "plain def" else raising, {"x": 2}))
    assert bodies == [{"x": 2}] * bodies_run
    content = returned["content"]
    assert content["error"] == f"tool echo failed: {NOT_A_COROUTINE}"
    assert (content["kind"], content["message"], content["unexpected"]) == ("execution", NOT_A_COROUTINE, True)
    assert (content["tool_retry"], content["max_retries"]) == (tool_retry, 3)


# --- exceptions


class ValidationError(Exception):
    pass


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raised(exception, **options):
    async def callback(context, arguments):
        raise exception

    return run(call_once(callback, **options))


@pytest.mark.parametrize(
    "exception, kind, detail",
    [
        (errors.InvalidArguments("bad x"), "invalid_arguments", "InvalidArguments: bad x"),
        (errors.ModelRetry("try again"), "model_retry", "ModelRetry: try again"),
        (errors.Feedback("more"), "feedback", "Feedback: more"),
        (errors.UserError("nope"), "user_error", "UserError: nope"),
        (errors.Cancelled("stop"), "cancelled", "Cancelled: stop"),
        (ValidationError("schema"), "invalid_arguments", "ValidationError: schema"),
        # Raised in a coroutine, it cancels the coroutine's task: the future reports a new one.
        (asyncio.CancelledError("gone"), "cancelled", "CancelledError: "),
        (KeyError("k"), "execution", "KeyError: 'k'"),
        (UnprintableError(), "execution", "UnprintableError: <exception str() failed>"),
    ],
)
def test_exceptions_select_the_error_kind(exception, kind, detail):
    returned = raised(exception, max_retries=1)
    assert returned["metadata"]["error_kind"] == kind
    assert returned["metadata"]["message"] == detail
    private = returned["private_metadata"]
    assert private["python_exception_type"] == type(exception).__name__
    assert private["python_exception"] == detail
    if not isinstance(exception, asyncio.CancelledError):
        assert ", in callback\n    raise exception\n" in private["python_traceback"]


def test_model_retry_golden():
    returned = raised(errors.ModelRetry("use a smaller x"))
    assert returned["metadata"]["message"] == "ModelRetry: use a smaller x"
    assert returned["private_metadata"]["python_traceback"].endswith(
        "quorvantis.errors.ModelRetry: use a smaller x\n")


@pytest.mark.parametrize(
    "exception, key, payload",
    [
        (errors.ApprovalRequired("ask", metadata={"risk": "high"}, reason="deletes files"), "approval",
         {"risk": "high", "reason": "deletes files"}),
        (errors.ApprovalRequired("ask", reason="deletes files"), "approval", {"reason": "deletes files"}),
        (errors.ApprovalRequired("ask", metadata=["a", 1], reason="ignored"), "approval", ["a", 1]),
        (errors.ApprovalRequired("ask", metadata={"reason": "old"}, reason=5), "approval", {"reason": "old"}),
        (errors.CallDeferred("later", metadata={"queue": "q"}), "deferred", {"queue": "q"}),
    ],
)
def test_approval_and_deferral_carry_metadata(exception, key, payload):
    returned = raised(exception)
    assert returned["metadata"][key] == payload


@pytest.mark.parametrize(
    "exception, timeout_ms, expected",
    [
        (errors.Timeout("slow"), None, 0),
        (errors.Timeout("slow"), 5000, 5000),
        (TimeoutError("slow"), None, 0),
        (TimeoutError("slow"), 5000, 5000),
    ],
)
def test_timeouts_carry_the_tools_limit(exception, timeout_ms, expected):
    returned = raised(exception, timeout_ms=timeout_ms, max_retries=0)
    assert returned["metadata"]["error_kind"] == "timeout"
    assert returned["metadata"]["timeout_ms"] == expected


def test_without_the_errors_module_control_classes_are_plain_exceptions():
    script = textwrap.dedent("""
        import asyncio, json, sys
        import quorvantis.errors as errors
        import quorvantis._native as native
        import _quorvantis_testing as probe
        sys.modules["quorvantis.errors"] = None  # the import now fails

        async def callback(context, arguments):
            raise errors.ModelRetry("again")

        async def main():
            tool = native.PythonTool("t", None, {}, callback, asyncio.get_running_loop(), max_retries=0)
            model = native.TestModel(responses=[
                native.TestModel.tool_call_response([{"id": "c", "name": "t", "arguments": {}}]), {"text": "done"}])
            outcome = await probe.run_agent(model, "go", [tool])
            returned = [r["event"]["tool_return"] for r in outcome["records"] if r["event"]["kind"] == "tool_return"]
            print(json.dumps(returned[0]["metadata"]["error_kind"]))

        asyncio.run(main())
    """)
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == '"execution"'


# --- the call's life


def test_a_timed_out_coroutine_is_cancelled_in_its_loop():
    events = []

    async def forever(context, arguments):
        events.append("started")
        try:
            await asyncio.sleep(3600)
        finally:
            events.append("finally")

    async def main():
        returned = await call_once(forever, timeout_ms=50, max_retries=0)
        await asyncio.sleep(0.05)
        return returned

    returned = run(main())
    assert returned["metadata"]["error_kind"] == "timeout"
    assert events == ["started", "finally"]


def test_concurrent_calls_get_distinct_contexts():
    contexts = []

    async def callback(context, arguments):
        contexts.append(context)
        await asyncio.sleep(0.02)
        return arguments["x"]

    async def main():
        tool = native.PythonTool("echo", None, SCHEMA, callback, asyncio.get_running_loop())
        outcome = await probe.run_agent(calling(("echo", {"x": 1}), ("echo", {"x": 2})), "go", [tool])
        return sorted(returned["content"] for returned in tool_returns(outcome))

    assert run(main()) == [1, 2]
    assert len(contexts) == 2 and contexts[0] is not contexts[1]


def test_set_metadata_reaches_the_final_context():
    async def callback(context, arguments):
        context.context_handle.set_metadata("seen", {"x": arguments["x"]})
        return "ok"

    async def main():
        tool = tool_of(callback, asyncio.get_running_loop())
        return await probe.run_agent(calling(("echo", {"x": 3})), "go", [tool])

    assert run(main())["context"]["metadata"]["seen"] == {"x": 3}


def test_the_call_reaches_the_runs_environment():
    async def callback(context, arguments):
        return {"environment": context.environment.id, "workspace": context.workspace_root}

    async def main():
        tool = tool_of(callback, asyncio.get_running_loop())
        outcome = await probe.run_agent(calling(("echo", {})), "go", [tool],
                                        environment={"id": "env-1", "workspace": "/srv"})
        return tool_returns(outcome)[0]["content"]

    assert run(main()) == {"environment": "env-1", "workspace": "/srv"}


def test_a_stopped_loop_fails_the_call_at_once():
    stopped = asyncio.new_event_loop()

    async def callback(context, arguments):
        return "never"

    async def main():
        tool = tool_of(callback, stopped)
        outcome = await asyncio.wait_for(probe.run_agent(calling(("echo", {})), "go", [tool]), 5)
        (returned,) = tool_returns(outcome)
        return returned

    try:
        returned = run(main())
    finally:
        stopped.close()
    assert returned["metadata"]["error_kind"] == "execution"
    assert returned["metadata"]["message"] == "RuntimeError: the callback's event loop is not running"


# --- memory


def test_a_tool_in_a_cycle_is_collected():
    loop = asyncio.new_event_loop()
    try:
        holder = {}

        async def callback(context, arguments):
            return holder

        holder["tool"] = tool_of(callback, loop)
        ref = weakref.ref(callback)
        del callback, holder
        gc.collect()
        assert ref() is None
    finally:
        loop.close()


def test_calls_leave_the_callback_and_loop_references_as_they_were():
    async def callback(context, arguments):
        return None

    async def main():
        loop = asyncio.get_running_loop()
        tool = tool_of(callback, loop)
        calls = [("echo", {"x": i}) for i in range(100)]
        await probe.run_agent(calling(*calls), "go", [tool])  # warms up the runtime
        gc.collect()
        before = sys.getrefcount(callback), sys.getrefcount(loop)
        for _ in range(10):
            await probe.run_agent(calling(*calls), "go", [tool])
        gc.collect()
        await asyncio.sleep(0.05)
        return before, (sys.getrefcount(callback), sys.getrefcount(loop))

    before, after = run(main())
    assert after == before
