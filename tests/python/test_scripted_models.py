"""TestModel and FunctionModel from Python: the scripted response format, the callback protocol,
how copies share their state, and how the coercion of model objects behaves."""

import asyncio
import copy
import gc
import inspect
import json
import time
import weakref

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")
FunctionModel = native.FunctionModel


def ask(text="hi"):
    return [{"kind": "request", "parts": [{"kind": "user_prompt", "content": [{"kind": "text", "text": text}]}]}]


async def request(model, text="hi"):
    return (await probe.model_request(model, ask(text)))["parts"]


def text_parts(text):
    return [{"kind": "text", "text": text}]


def call_parts(*calls):
    return [{"kind": "tool_call", "id": id, "name": name, "arguments": arguments} for id, name, arguments in calls]


@pytest.mark.parametrize(
    "responses, expected",
    [
        (["a"], text_parts("a")),
        (("a",), text_parts("a")),
        ([{"text": "a", "tool_calls": 5}], text_parts("a")),
        ([{"tool_calls": []}], []),
        ([{"tool_calls": [{"id": "c1", "name": "f"}]}], call_parts(("c1", "f", {}))),
        ([{"tool_calls": [{"id": "c1", "name": "f", "arguments": '{"a": 1}', "extra": 0}]}],
         call_parts(("c1", "f", '{"a": 1}'))),
        ([native.TestModel.tool_call_response([{"id": "c2", "name": "g", "arguments": {"x": [1]}}])],
         call_parts(("c2", "g", {"x": [1]}))),
        ([{"text": None}], "response text must be a string"),
        ([{"tool_calls": [{"id": 1, "name": "f"}]}], "tool call requires string id"),
        ([{"tool_calls": [{"id": "c", "name": None}]}], "tool call requires string name"),
        ([{"tool_calls": ["c"]}], "tool call must be an object"),
        ([{"other": 1}], "response objects must contain 'text' or 'tool_calls'"),
        ([native.TestModel.tool_call_response("x")], "tool_calls must be a list"),
        ([7], "unsupported response value: Number(7)"),
        ([[True, None, "q\"\n"]], 'unsupported response value: Array [Bool(true), Null, String("q\\"\\n")]'),
        (None, "responses must be a list, got Null"),
        ({"text": "a"}, 'responses must be a list, got Object {"text": String("a")}'),
    ],
)
def test_scripted_responses(responses, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as caught:
            native.TestModel.responses(responses)
        assert str(caught.value) == expected
        return
    assert asyncio.run(request(native.TestModel.responses(responses))) == expected


def test_constructor_rules():
    async def main():
        return [await request(model) for model in [native.TestModel(), native.TestModel(text="a"), native.TestModel("a", ["b"]),
                                                  native.TestModel.text("t")]]

    assert asyncio.run(main()) == [text_parts("ok"), text_parts("a"), text_parts("b"), text_parts("t")]
    with pytest.raises(TypeError) as caught:
        native.TestModel(text=5, responses=["b"])
    assert caught.value.__notes__ == ["while processing 'text'"]
    with pytest.raises(errors.ModelError, match="^transport failed: test model script exhausted$"):
        asyncio.run(request(native.TestModel(responses=[])))
    assert native.TestModel.tool_call_response("x") == {"tool_calls": "x"}


def test_copies_share_the_script_and_the_captures():
    model = native.TestModel(responses=["a", "b"])

    async def main():
        first = await request(model, "one")
        earlier = model.captured_messages()
        second = await request(model, "two")
        return first, second, earlier

    first, second, earlier = asyncio.run(main())
    assert [first, second] == [text_parts("a"), text_parts("b")]
    assert len(earlier) == 1 and model.captured_messages() == [ask("one"), ask("two")]
    assert len(model.captured_params()) == 2 and all(isinstance(params, dict) for params in model.captured_params())


def test_coercion():
    provider = native.ProviderModel.openai_chat("m", api_key="k")
    assert probe.model_from_any(provider) == probe.model_from_any(provider)
    for value in ["openai:m", None, object()]:
        with pytest.raises(TypeError) as caught:
            probe.model_from_any(value)
        assert str(caught.value) == "model must be a quorvantis.testing.TestModel, FunctionModel, or ProviderModel"


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_function_model_replies_and_failures():
    seen = []

    def plain(messages, info):
        seen.append((messages, info))
        return "hi"

    async def coroutine(messages, info):
        await asyncio.sleep(0)
        return "hi"

    async def raising(messages, info):
        raise RuntimeError("boom")

    def str_fails(messages, info):
        raise StrFails()

    async def main():
        loop = asyncio.get_running_loop()
        replies = [await request(FunctionModel(callback, loop))
                   for callback in [plain, lambda m, i: {"text": "hi"}, coroutine]]
        failures = []
        for callback in [raising, lambda m, i: None, str_fails, lambda m, i: object()]:
            with pytest.raises(errors.ModelError) as caught:
                await request(FunctionModel(callback, loop))
            failures.append(str(caught.value))
        return replies, failures

    replies, failures = asyncio.run(main())
    assert replies == [text_parts("hi")] * 3
    assert failures[:3] == [
        "transport failed: RuntimeError: boom",
        "response parsing failed: ValueError: unsupported response value: Null",
        "transport failed: StrFails: <exception str() failed>",
    ]
    assert failures[3].startswith("response parsing failed: TypeError: Object of type object is not JSON serializable")
    (messages, info), = seen
    assert messages == ask() and sorted(info) == ["context", "params", "settings"] and info["settings"] is None
    assert info["context"]["run_id"] and "http" in info["params"]


async def session_captures(reply, turns):
    """The requests a FunctionModel over `reply` received in a session of `turns` runs answered "done"."""
    model = FunctionModel(reply, asyncio.get_running_loop())
    session = native.Agent(model).new_session()
    for turn in range(turns):
        assert (await session.run(f"turn {turn}")).output == "done"
    return model.captured_messages()


def test_function_model_sees_each_request_whole_and_fresh():
    # Over a session each request sends the last one's history again; the callback gets all of it,
    # as new objects it may change without reaching the next request.
    seen = []

    def reply(messages, info):
        seen.append(json.loads(json.dumps(messages)))
        for message in messages:
            message["parts"].clear()
        return "done"

    captured = asyncio.run(session_captures(reply, 3))
    assert seen == captured
    assert [len(messages) for messages in seen] == [1, 3, 5]


kept = []


def reorder_keys(messages):
    for message in messages:
        message["kind"] = message.pop("kind")


def replace_equal_value(messages):
    messages[0]["parts"][0] = dict(messages[0]["parts"][0])


def keep_inner_and_change_it_later(messages):
    kept.append(messages[0]["parts"][0]["content"])


def add_and_remove_key(messages):
    messages[0]["extra"] = 1
    del messages[0]["extra"]


@pytest.mark.parametrize("change", [reorder_keys, replace_equal_value, keep_inner_and_change_it_later,
                                    add_and_remove_key])
def test_function_model_hands_each_request_out_as_sent_whatever_the_last_callback_did(change):
    # A request's containers may be handed out again when the callback before kept none of them and
    # left them as they were: every other change shows here, key order included, as not reaching
    # the next request.
    kept.clear()
    seen = []

    def reply(messages, info):
        for stale in kept:
            stale.append({"kind": "text", "text": "late"})
        seen.append(json.dumps(messages))
        change(messages)
        return "done"

    captured = asyncio.run(session_captures(reply, 4))
    assert seen == [json.dumps(messages) for messages in captured]


def test_function_model_sees_each_catalogue_as_it_is_and_its_own():
    # The definitions a callback gets are its own to change, however deep, without reaching the next
    # request; a catalogue that changed since the last request, between steps of a run or between
    # agents sharing the model, is seen as it is now.
    seen = []

    def reply(messages, info):
        params = info["params"]
        seen.append((list(params), json.loads(json.dumps(params["tools"]))))
        for tool in params["tools"]:
            tool["name"] = "changed"
            tool["parameters"].setdefault("properties", {}).clear()
            tool["parameters"].setdefault("required", []).append("z")
            tool["metadata"]["added"] = 1
        params["tools"].pop()
        if any(part["kind"] == "tool_return" for message in messages for part in message["parts"]):
            return "done"
        return {"tool_calls": [{"id": "c1", "name": "noop", "arguments": {}}]}

    async def main():
        loop = asyncio.get_running_loop()

        async def noop(context, arguments):
            return None

        def tool(name, schema):
            return native.PythonTool(name, f"The {name} tool.", schema, noop, loop)

        schema = {"type": "object", "properties": {"a": {"type": "integer", "enum": [1, 2.5]}}, "required": ["a"]}
        first_kit = native.Toolset("kit", [tool("noop", {"type": "object"}), tool("spare", schema)])
        later_kit = native.Toolset("kit", [tool("noop", {"type": "object"})])
        dynamic = native.dynamic_toolset("kit", lambda context: first_kit, lambda context: later_kit,
                                         lambda context: None, lambda context: None, loop)
        model = FunctionModel(reply, loop)
        fixed = native.Agent(model, tools=[tool("noop", {"type": "object"}), tool("extra", schema)])
        for agent in [fixed, fixed, native.Agent(model, toolsets=[dynamic]), fixed]:
            assert (await agent.run("go")).output == "done"
        return [(list(params), params["tools"]) for params in model.captured_params()]

    captured = asyncio.run(main())
    assert seen == captured
    names = [[tool["name"] for tool in tools] for _, tools in seen]
    assert names == [["extra", "noop"]] * 4 + [["noop", "spare"], ["noop"]] + [["extra", "noop"]] * 2


def test_function_model_names_and_captures():
    loop = asyncio.new_event_loop()
    try:
        names = [probe.describe_model(model)["model"] for model in
                 [FunctionModel(print, loop), FunctionModel(print, loop, model_name="m"), FunctionModel(print, loop, "")]]
        assert names == ["function", "m", ""]
        with pytest.raises(TypeError) as caught:
            FunctionModel(print, loop, model_name=5)
        assert caught.value.__notes__ == ["while processing 'model_name'"]
        model = FunctionModel(lambda m, i: "x", loop)
        loop.run_until_complete(request(model, "captured"))
        assert model.captured_messages() == [ask("captured")] and len(model.captured_params()) == 1
    finally:
        loop.close()


def test_waiting_requests_hold_no_worker():
    delay_ms = 200

    async def main():
        loop = asyncio.get_running_loop()

        async def slow(messages, info):
            return await native.sleep_echo(messages[0]["parts"][0]["content"][0]["text"], delay_ms)

        model = FunctionModel(slow, loop)
        started = time.monotonic()
        replies = await asyncio.gather(*(request(model, str(i)) for i in range(8)))
        return replies, time.monotonic() - started

    replies, elapsed = asyncio.run(main())
    assert replies == [text_parts(str(i)) for i in range(8)]
    # Four workers each held by a waiting request would need two rounds.
    assert elapsed < 2 * delay_ms / 1000


def test_cancelling_the_request_cancels_the_coroutine_once():
    cancelled = []

    async def main():
        loop = asyncio.get_running_loop()
        started = asyncio.Event()

        async def waits(messages, info):
            started.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.append(messages[0]["parts"][0]["content"][0]["text"])
                raise
            return "late"

        model = FunctionModel(waits, loop)
        task = asyncio.ensure_future(probe.model_request(model, ask("abandoned")))
        await asyncio.wait_for(started.wait(), 5)
        task.cancel()
        for _ in range(100):
            if cancelled:
                break
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.05)
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert cancelled == ["abandoned"]


class Sentinel:
    pass


def test_a_function_model_in_a_cycle_is_collected():
    loop = asyncio.new_event_loop()
    try:
        sentinel = Sentinel()
        holder = {"sentinel": sentinel}
        holder["model"] = FunctionModel(lambda m, i: holder, loop)
        ref = weakref.ref(sentinel)
        del sentinel, holder
        gc.collect()
        assert ref() is None
    finally:
        loop.close()


def test_python_face():
    assert str(inspect.signature(native.TestModel)) == "(text=None, responses=None)"
    assert native.TestModel.__doc__ == "Deterministic test model for Python SDK tests and examples."
    assert str(inspect.signature(FunctionModel)) == "(callback, event_loop, model_name=None)"
    assert FunctionModel.__doc__ == "Deterministic model backed by a Python callback."
    for name, text in [("text", "(text)"), ("responses", "(responses)"), ("tool_call_response", "(calls)")]:
        assert isinstance(vars(native.TestModel)[name], staticmethod)
        assert str(inspect.signature(getattr(native.TestModel, name))) == text
    assert not hasattr(native, "model_from_any")


def test_a_large_tool_result_crosses_into_python_once_in_containers_of_each_callers_own():
    # A result of a kilobyte or more is decoded once: every later request and the run's messages
    # hand out the very same strings, inside dicts and lists that a change of one caller's never
    # reaches.
    text = "x" * 4096
    structured = {"rows": ["y" * 2048, {"k": "z" * 2048}], "n": 1}
    seen = []

    async def fetch(context, arguments):
        return text if arguments["which"] == "text" else structured

    def reply(messages, info):
        returns = [part for message in messages for part in message["parts"] if part["kind"] == "tool_return"]
        # A deep copy keeps the strings themselves and none of the changes below.
        seen.append(copy.deepcopy([part["content"] for part in returns]))
        for part in returns:
            if isinstance(part["content"], dict):
                part["content"]["rows"].append("changed")
                part["content"]["rows"][1]["k"] = "changed"
                part["content"]["n"] = 2
        if len(returns) % 2 == 0 and messages[-1]["parts"][0]["kind"] == "user_prompt":
            return {"tool_calls": [{"id": f"call_{len(returns)}", "name": "fetch", "arguments": {"which": "text"}}]}
        if len(returns) % 2 == 1:
            return {"tool_calls": [{"id": f"call_{len(returns)}", "name": "fetch", "arguments": {"which": "s"}}]}
        return "done"

    async def main():
        loop = asyncio.get_running_loop()
        tool = native.PythonTool("fetch", None, {"type": "object"}, fetch, loop)
        session = native.Agent(FunctionModel(reply, loop), tools=[tool]).new_session()
        results = [await session.run("first"), await session.run("second")]
        return [result.messages for result in results]

    first, second = asyncio.run(main())
    # Requests 1-3 of the first run, 4-6 of the second: each shows the returns so far.
    assert [len(contents) for contents in seen] == [0, 1, 2, 2, 3, 4]
    assert seen[1][0] == text and seen[2][1] == structured
    assert all(contents[0] is seen[1][0] for contents in seen[1:])
    assert all(contents[1] == structured for contents in seen[3:])
    assert seen[5][1]["rows"][0] is seen[2][1]["rows"][0]
    returned = [part["content"] for message in second for part in message["parts"] if part["kind"] == "tool_return"]
    assert returned == [text, structured, text, structured]
    assert returned[0] is seen[1][0] and returned[2] is seen[4][2]
    assert returned[1]["rows"][0] is seen[2][1]["rows"][0]


def test_a_large_text_a_tool_returns_is_the_string_a_model_callback_and_the_run_messages_get():
    # The tool's own string stands for its converted text; a subclass of str still crosses as a
    # plain str, as any converted text does.
    class Text(str):
        pass

    texts = {"plain": "p" * 4096, "boxed": "b" * 4096, "subclass": Text("s" * 4096)}
    seen = []

    async def fetch(context, arguments):
        which = arguments["which"]
        return native.ToolResult(texts[which]) if which == "boxed" else texts[which]

    def reply(messages, info):
        returns = [part["content"] for message in messages for part in message["parts"] if part["kind"] == "tool_return"]
        if not returns:
            return {"tool_calls": [{"id": f"call_{which}", "name": "fetch", "arguments": {"which": which}}
                                   for which in texts]}
        seen.extend(returns)
        return "done"

    async def main():
        loop = asyncio.get_running_loop()
        tool = native.PythonTool("fetch", None, {"type": "object"}, fetch, loop)
        return await native.Agent(FunctionModel(reply, loop), tools=[tool]).run("go")

    result = asyncio.run(main())
    returned = [part["content"] for message in result.messages for part in message["parts"]
                if part["kind"] == "tool_return"]
    plain, boxed, subclass = texts.values()
    assert returned == seen == [plain, boxed, subclass]
    assert returned[0] is plain and seen[0] is plain
    assert returned[1] is boxed and seen[1] is boxed
    assert type(returned[2]) is str and type(seen[2]) is str
    assert native.ToolResult(boxed).content is boxed
