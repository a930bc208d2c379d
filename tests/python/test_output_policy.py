"""Final output from Python: `_native.OutputPolicy`, `_native.OutputSchema`, and the output
functions, validators, values and context a run calls back."""

import asyncio
import gc
import inspect
import weakref

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object", "properties": {"answer": {"type": "string"}}}
OutputPolicy = native.OutputPolicy


def run(coroutine):
    return asyncio.run(coroutine)


def described(policy):
    return probe.describe_output_policy(policy)


def parts(schema=None, mode=None, retries=None, allow_text=None, allow_image=None):
    return {"schema": schema, "mode": mode, "retries": retries, "allow_text_output": allow_text,
            "allow_image_output": allow_image, "functions": [], "validators": 0}


BARE = {"name": "output", "schema": SCHEMA, "strict": True}

# --- policies and schemas


def test_python_face():
    assert str(inspect.signature(OutputPolicy)) == "()"
    assert str(inspect.signature(native.OutputSchema)) == "(name, schema, description=None, strict=True)"
    assert str(inspect.signature(native.OutputFunction)) == (
        "(name, parameters_schema, callback, event_loop, description=None)")
    assert str(inspect.signature(native.OutputValidator)) == "(callback, event_loop)"
    assert str(inspect.signature(OutputPolicy.auto)) == "(schema)"
    assert str(inspect.signature(OutputPolicy().with_retries)) == "(retries)"
    assert OutputPolicy.__doc__ == "Python wrapper around a Quorvantis output policy."
    assert native.OutputValue.__doc__ == "Python-visible typed final output value."
    for cls in (native.OutputContext, native.OutputValue):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "policy, expected",
    [
        (OutputPolicy(), parts()),
        (OutputPolicy.text(), parts(mode="text")),
        (OutputPolicy.image(), parts(mode="image", allow_text=False, allow_image=True)),
        (OutputPolicy.structured(SCHEMA), parts(BARE)),
        (OutputPolicy.auto(SCHEMA), parts(BARE, "auto")),
        (OutputPolicy.tool({"name": "answer", "schema": SCHEMA}),
         parts({"name": "answer", "schema": SCHEMA, "strict": False}, "tool")),
        (OutputPolicy.tool_or_text(native.OutputSchema("s", SCHEMA, "d", strict=False)),
         parts({"name": "s", "description": "d", "schema": SCHEMA, "strict": False}, "tool_or_text", allow_text=True)),
        (OutputPolicy.tool_or_text(SCHEMA).with_mode("text"), parts(BARE, "text", allow_text=True)),
        (OutputPolicy.prompted(SCHEMA).with_retries(0).allow_image_output(True), parts(BARE, "prompted", 0, None, True)),
        (OutputPolicy.native_json_object(SCHEMA), parts(BARE, "native_json_object")),
        (OutputPolicy.native_json_schema(SCHEMA).allow_text_output(False), parts(BARE, "native_json_schema", None, False)),
        ({"schema": "text"}, parts({"name": "output", "schema": "text", "strict": True})),
        ({"schema": None}, parts({"name": "output", "schema": None, "strict": True})),
        ({}, parts()),
        ({"mode": "tool_or_text"}, parts(mode="tool_or_text")),
        ({"schema": {"name": "n", "schema": {}, "description": "d"}, "retries": 3, "allow_text_output": True},
         parts({"name": "n", "description": "d", "schema": {}, "strict": False}, retries=3, allow_text=True)),
        ({"retries": -1, "mode": 1, "allow_text_output": 1, "allow_image_output": "yes"}, parts()),
        ({"retries": 2.5}, parts()),
        ({"retries": "x"}, parts()),
        (None, None),
    ],
)
def test_policy_forms(policy, expected):
    assert described(policy) == expected


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: OutputPolicy.auto("text"), ValueError, 'output schema must be a mapping, got "text"'),
        (lambda: OutputPolicy.auto(None), ValueError, "schema is required"),
        (lambda: OutputPolicy.tool({"name": 5, "schema": {}}), ValueError, "invalid output schema: "),
        (lambda: OutputPolicy().with_mode("structured"), ValueError, "unsupported output mode: structured"),
        (lambda: OutputPolicy().with_mode("Text"), ValueError, "unsupported output mode: Text"),
        (lambda: described([1]), ValueError, "output policy must be a mapping"),
        (lambda: described({"schema": {"name": 5, "schema": {}}, "mode": "x"}), ValueError,
         "invalid output policy schema: "),
        (lambda: described({"mode": "Text"}), ValueError, "unsupported output mode: Text"),
        (lambda: OutputPolicy().with_retries(-1), OverflowError, ""),
        (lambda: OutputPolicy().with_retries("3"), TypeError, "argument 'retries'"),
        (lambda: OutputPolicy().allow_text_output(1), TypeError, "argument 'allow'"),
        (lambda: OutputPolicy().with_function(object()), TypeError, "argument 'function'"),
        (lambda: OutputPolicy().with_validator(object()), TypeError, "argument 'validator'"),
        (lambda: native.OutputSchema("n", {}, strict=None), TypeError, "argument 'strict'"),
        (lambda: native.OutputSchema(5, {}), TypeError, "argument 'name'"),
    ],
)
def test_policy_refusals(make, error, text):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value).startswith(text)


def test_modifiers_return_new_policies():
    loop = asyncio.new_event_loop()
    try:
        function = native.OutputFunction("final", {}, None, loop)
        validator = native.OutputValidator(None, loop)
        base = OutputPolicy.tool(SCHEMA).with_function(function)
        changed = base.with_retries(3).with_function(function).with_validator(validator)
        assert described(base) == {**parts(BARE, "tool"), "functions": ["final"]}
        assert described(changed) == {**parts(BARE, "tool", 3), "functions": ["final", "final"], "validators": 1}
    finally:
        loop.close()


def test_schema_goldens():
    bare = native.OutputSchema("answer", SCHEMA)
    assert bare.to_dict() == {"name": "answer", "schema": SCHEMA, "strict": True}
    assert bare.request_schema() == {"description": None, "name": "answer", "schema": SCHEMA, "strict": True}
    described_schema = native.OutputSchema("answer", [1], "An answer.", strict=False)
    assert list(described_schema.to_dict()) == ["description", "name", "schema", "strict"]
    assert described_schema.to_dict()["schema"] == [1]


# --- output values and context


def test_output_values():
    assert native.OutputValue.json({"a": [1]}).to_python() == {"a": [1]}
    assert native.OutputValue.json("s").to_python() == native.OutputValue.text("s").to_python() == "s"
    with pytest.raises(TypeError, match="argument 'value'"):
        native.OutputValue.text(5)


def test_output_context_of_a_run_state():
    state = {"run_id": "run_1", "conversation_id": "conv_1", "message_history": [], "usage": {}, "run_step": 3,
             "status": "waiting"}
    context = probe.output_context(state)
    assert (context.run_id, context.conversation_id, context.run_step, context.status, context.metadata) == (
        "run_1", "conv_1", 3, "waiting", {})
    raw = context.raw_state()
    assert list(raw) == sorted(raw) and raw["run_step"] == 3


# --- output functions in runs


def calling(name, arguments, *more):
    return native.TestModel(responses=[
        native.TestModel.tool_call_response([{"id": "c1", "name": name, "arguments": arguments}]), *more])


async def run_with(policy, model):
    return await probe.run_agent(model, "go", output_policy=policy)


@pytest.mark.parametrize(
    "returned, output, structured",
    [
        ("plain", "plain", None),
        ({"answer": "yes"}, '{"answer":"yes"}', {"answer": "yes"}),
        (native.OutputValue.text("typed"), "typed", None),
        (native.OutputValue.json(["a"]), '["a"]', ["a"]),
    ],
)
def test_output_function_results(returned, output, structured):
    seen = []

    async def callback(context, arguments):
        seen.append((type(context).__name__, context.status, arguments))
        return returned

    async def main():
        function = native.OutputFunction("final", SCHEMA, callback, asyncio.get_running_loop())
        return await run_with(OutputPolicy().with_function(function), calling("final", {"answer": "a"}))

    result = run(main())["result"]
    assert (result["output"], result["structured_output"]) == (output, structured)
    assert seen == [("OutputContext", "running", {"answer": "a"})]


def failing_output(callback, policy=None):
    async def main():
        function = native.OutputFunction("final", SCHEMA, callback, asyncio.get_running_loop())
        await run_with((policy or OutputPolicy()).with_function(function), calling("final", {}))

    with pytest.raises(errors.AgentError) as caught:
        run(main())
    return str(caught.value)


def test_output_function_failures():
    async def a_set(context, arguments):
        return {1}

    def plain(context, arguments):
        return "never scheduled"

    assert failing_output(a_set) == "capability error: TypeError: Object of type set is not JSON serializable"
    assert failing_output(plain).startswith("capability error: TypeError: TypeError: ")


def test_output_function_construction():
    assert native.OutputFunction(" final ", {}, None, None).definition_json() == {"name": " final ", "parameters": {}}
    assert native.OutputFunction("f", SCHEMA, None, None, "Deliver.").definition_json() == {
        "description": "Deliver.", "name": "f", "parameters": SCHEMA}
    with pytest.raises(ValueError, match="^output function name must not be empty$"):
        native.OutputFunction(" \t", [], None, None)
    with pytest.raises(ValueError, match="^output function parameters_schema must be a JSON object$"):
        native.OutputFunction("f", [], None, None)


# --- validators in runs


def validated(verdicts, texts=("first", "second")):
    """A run whose validator answers from `verdicts` (a value, or an exception to raise) per output."""
    seen = []

    async def validator(context, value):
        seen.append((context.status, value))
        verdict = verdicts[len(seen) - 1]
        if isinstance(verdict, BaseException):
            raise verdict
        return verdict

    async def main():
        policy = OutputPolicy().with_validator(native.OutputValidator(validator, asyncio.get_running_loop()))
        model = native.TestModel(responses=[{"text": text} for text in texts])
        return (await run_with(policy, model))["result"]["output"]

    return run(main()), seen


class ValidationError(Exception):
    """Named as a validation library names its error."""


@pytest.mark.parametrize("verdict", [None, True])
def test_validators_accept(verdict):
    assert validated([verdict]) == ("first", [("running", "first")])


@pytest.mark.parametrize("retry", [errors.ModelRetry("again"), errors.OutputRetry("again"), ValidationError("again")])
def test_validators_ask_again(retry):
    output, seen = validated([retry, None])
    assert output == "second" and [value for _, value in seen] == ["first", "second"]


@pytest.mark.parametrize(
    "verdict, message",
    [
        (False, "output validator must return None or True"),
        (1, "output validator must return None or True"),
        ("x", "output validator must return None or True"),
        (errors.OutputValidationFailed("no"), "OutputValidationFailed: no"),
        (ValueError("bad"), "ValueError: ValueError: bad"),
    ],
)
def test_validators_fail(verdict, message):
    with pytest.raises(errors.AgentError) as caught:
        validated([verdict])
    assert str(caught.value) == f"capability error: {message}"


# --- memory


class Loop:
    """Stands in for a captured loop; weakly referenceable."""


@pytest.mark.parametrize("kind", ["function", "validator"])
def test_a_callback_closing_over_its_handle_is_collected(kind):
    def cycle():
        holder = {}

        async def callback(context, value):
            return holder

        loop = Loop()
        holder["handle"] = (native.OutputFunction("f", {}, callback, loop) if kind == "function"
                            else native.OutputValidator(callback, loop))
        return [weakref.ref(callback), weakref.ref(loop)]

    refs = cycle()
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


def test_policy_and_agent_gone_release_callbacks_and_loops():
    refs = []

    async def main():
        loop = asyncio.get_running_loop()

        async def deliver(context, arguments):
            return "done"

        async def accept(context, value):
            return None

        policy = (OutputPolicy().with_function(native.OutputFunction("final", {}, deliver, loop))
                  .with_validator(native.OutputValidator(accept, loop)))
        await run_with(policy, calling("final", {}))
        refs.extend([weakref.ref(deliver), weakref.ref(accept)])

    run(main())
    gc.collect()
    native.version()  # releases what runtime threads dropped without the lock
    assert [ref() for ref in refs] == [None, None]
