"""Toolsets chosen or rewritten by Python callbacks per run: `_native.dynamic_toolset` and
`_native.prepared_toolset`."""

import asyncio
import gc
import inspect
import weakref

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object", "properties": {"x": {"type": "integer"}}}
NO_ENTER_OR_EXIT = dict(enter_before_prepare=False, exit_after_run=False)


def run(coroutine):
    return asyncio.run(coroutine)


async def echo(context, arguments):
    return {"echo": arguments}


def kit(loop, name="kit"):
    return native.Toolset(name, [native.PythonTool("echo", "Echo.", SCHEMA, echo, loop)], ["Use echo."])


def echo_steps(count, final="done"):
    """A scripted model calling echo in `count` steps, then answering."""
    steps = [native.TestModel.tool_call_response([{"id": f"c{i}", "name": "echo", "arguments": {"x": i}}])
             for i in range(count)]
    return native.TestModel(responses=[*steps, {"text": final}])


def toolset_events(outcome):
    return [(r["event"]["event"]["kind"], r["event"]["event"]["payload"]["tool_count"]) for r in outcome["records"]
            if r["event"]["kind"] == "custom" and r["event"]["event"]["kind"].startswith("toolset_")]


def recording_dynamic(loop, calls, inner, coroutines=False, **options):
    """A dynamic toolset named docs whose callbacks record (phase, run id, run step) and serve `inner`."""

    def record(phase, returns=None):
        def plain(context):
            calls.append((phase, context.run_id, context.run_step))
            return returns

        async def coroutine(context):
            await asyncio.sleep(0)
            return plain(context)

        return coroutine if coroutines else plain

    return native.dynamic_toolset("docs", record("prepare", inner), record("refresh", inner), record("enter"),
                                  record("exit"), loop, **options)


# --- dynamic toolset


def test_python_face():
    assert str(inspect.signature(native.dynamic_toolset)) == (
        "(name, prepare_callback, refresh_callback, enter_callback, exit_callback, event_loop, id=None, "
        "max_retries=None, timeout_ms=None, lifecycle_policy=None)")
    assert str(inspect.signature(native.prepared_toolset)) == "(toolset, callback, event_loop)"
    assert native.dynamic_toolset.__doc__.endswith("Build a dynamic Python-backed toolset.")
    assert native.prepared_toolset.__doc__.endswith("Build a prepared-callback toolset wrapper.")


def test_dynamic_construction():
    toolset = native.dynamic_toolset(" docs ", None, None, None, None, None, id="d", max_retries=2)
    assert (toolset.name, toolset.id, toolset.instructions(), toolset.tool_definitions()) == (" docs ", "d", [], [])
    for blank in ["", " \t\n"]:
        with pytest.raises(ValueError, match="^toolset name must not be empty$"):
            native.dynamic_toolset(blank, None, None, None, None, None)
    with pytest.raises(TypeError, match="argument 'lifecycle_policy'"):
        native.dynamic_toolset("docs", None, None, None, None, None, lifecycle_policy={})
    with pytest.raises(OverflowError, match="argument 'timeout_ms'"):
        native.dynamic_toolset("docs", None, None, None, None, None, timeout_ms=-1)


@pytest.mark.parametrize("coroutines", [False, True], ids=["plain", "coroutine"])
def test_prepare_then_refresh_per_run_inside_enter_and_exit(coroutines):
    calls = []

    async def main():
        loop = asyncio.get_running_loop()
        toolset = recording_dynamic(loop, calls, kit(loop), coroutines)
        first = await probe.run_agent(echo_steps(2), "go", toolsets=[toolset])
        second = await probe.run_agent(echo_steps(0), "go", toolsets=[toolset])
        return first, second

    first, second = run(main())
    assert first["result"]["output"] == "done"
    first_run, second_run = first["context"]["run_id"], second["context"]["run_id"]
    assert [(phase, run_id) for phase, run_id, _ in calls] == [
        ("enter", first_run), ("prepare", first_run), ("refresh", first_run), ("refresh", first_run),
        ("exit", first_run),
        ("enter", second_run), ("prepare", second_run), ("exit", second_run)]
    assert [step for phase, _, step in calls if phase in ("prepare", "refresh")][:3] == [0, 1, 2]
    assert toolset_events(first) == [("toolset_initialized", 0), ("toolset_initialized", 1),
                                     ("toolset_refreshed", 1), ("toolset_refreshed", 1), ("toolset_closed", 0)]
    assert toolset_events(second) == [("toolset_initialized", 0), ("toolset_initialized", 1),
                                      ("toolset_closed", 0)]


def test_a_policy_without_enter_or_exit_only_prepares():
    calls = []

    async def main():
        loop = asyncio.get_running_loop()
        policy = native.ToolsetLifecyclePolicy(**NO_ENTER_OR_EXIT)
        toolset = recording_dynamic(loop, calls, kit(loop), lifecycle_policy=policy)
        return await probe.run_agent(echo_steps(1), "go", toolsets=[toolset])

    outcome = run(main())
    assert [phase for phase, _, _ in calls] == ["prepare", "refresh"]
    assert toolset_events(outcome) == [("toolset_initialized", 1), ("toolset_refreshed", 1)]


def failing_run(prepare, refresh=None, steps=1):
    async def main():
        loop = asyncio.get_running_loop()
        inner = kit(loop)
        toolset = native.dynamic_toolset("docs", lambda context: prepare(context, inner),
                                         lambda context: refresh(context, inner), None, None, loop,
                                         lifecycle_policy=native.ToolsetLifecyclePolicy(**NO_ENTER_OR_EXIT))
        await probe.run_agent(echo_steps(steps), "go", toolsets=[toolset])

    with pytest.raises(errors.AgentError) as caught:
        run(main())
    return str(caught.value)


def index_offline(context, inner):
    raise RuntimeError("index offline")


def test_callback_failures_name_the_phase():
    assert failing_run(lambda context, inner: None) == (
        "capability error: toolset docs failed: python toolset prepare failed: TypeError: "
        "'NoneType' object is not an instance of 'Toolset'")
    assert failing_run(lambda context, inner: inner, index_offline) == (
        "capability error: toolset docs failed: python toolset refresh failed: RuntimeError: index offline")


def test_an_inner_preparation_failure_is_a_value_error_of_the_phase():
    async def main():
        loop = asyncio.get_running_loop()
        inner = native.dynamic_toolset("inner", lambda context: None, None, None, None, loop)
        toolset = native.dynamic_toolset("docs", lambda context: inner, None, None, None, loop)
        await probe.prepare_toolset(toolset, run_id="r1")

    with pytest.raises(errors.ToolError) as caught:
        run(main())
    assert str(caught.value) == (
        "toolset docs failed: python toolset prepare failed: ValueError: toolset inner failed: python toolset "
        "prepare failed: TypeError: 'NoneType' object is not an instance of 'Toolset'")


def test_run_keys_record_only_successful_preparations():
    calls = []

    async def main():
        loop = asyncio.get_running_loop()
        inner = kit(loop)

        def prepare(context):
            calls.append(("prepare", context.run_id, context.conversation_id))
            if len(calls) == 1:
                raise KeyError("first")
            return inner

        def refresh(context):
            calls.append(("refresh", context.run_id, context.conversation_id))
            return inner

        toolset = native.dynamic_toolset("docs", prepare, refresh, None, None, loop)
        with pytest.raises(errors.ToolError, match="python toolset prepare failed: KeyError: 'first'"):
            await probe.prepare_toolset(toolset, run_id="r1")
        states = []
        for arguments in [dict(run_id="r1"), dict(run_id="r1"), dict(conversation_id="c1"),
                          dict(conversation_id="c1"), dict(run_id="r2", conversation_id="c1")]:
            states.append((await probe.prepare_toolset(toolset, **arguments))["report"]["state"])
        return states

    states = run(main())
    assert states == ["initialized", "refreshed", "initialized", "refreshed", "initialized"]
    assert [call[:2] for call in calls] == [("prepare", "r1"), ("prepare", "r1"), ("refresh", "r1"),
                                            ("prepare", None), ("refresh", None), ("prepare", "r2")]


def test_an_unavailable_inner_report_still_initializes():
    async def main():
        loop = asyncio.get_running_loop()
        inner = probe.probe_toolset("inner", ["a"], report_unavailable=True)
        toolset = native.dynamic_toolset("docs", lambda context: inner, None, None, None, loop, id="d")
        return await probe.prepare_toolset(toolset)

    report = run(main())["report"]
    assert report == {"id": "d", "instruction_count": 0, "message": None, "metadata": {}, "name": "docs",
                      "state": "initialized", "tool_count": 1}


def test_a_preparation_past_its_read_timeout_cancels_the_coroutine():
    cancelled = []

    async def forever(context):
        try:
            await asyncio.Event().wait()
        finally:
            cancelled.append(True)

    async def main():
        loop = asyncio.get_running_loop()
        policy = native.ToolsetLifecyclePolicy(read_timeout_ms=50, **NO_ENTER_OR_EXIT)
        toolset = native.dynamic_toolset("docs", forever, None, None, None, loop, lifecycle_policy=policy)
        with pytest.raises(errors.AgentError) as caught:
            await asyncio.wait_for(probe.run_agent(echo_steps(0), "go", toolsets=[toolset]), 10)
        for _ in range(100):
            if cancelled:
                break
            await asyncio.sleep(0.01)
        return str(caught.value)

    message = run(main())
    assert message.endswith("timed out after 50ms") and "docs" in message
    assert cancelled == [True]


# --- prepared toolset


def prepared_run(answer, inner_tools=("web", "news"), unavailable=(), inner_id=None):
    """A run over a prepared toolset of a probe toolset named search whose callback answers `answer(definitions)`:
    (offered definitions, (name, description) of the tools the model got, the run's lifecycle events, the
    prepared tool names in their order)."""
    offered = []

    async def main():
        loop = asyncio.get_running_loop()
        inner = probe.probe_toolset("search", list(inner_tools), list(unavailable))

        async def callback(context, definitions):
            assert isinstance(context, native.ToolsetContext)
            offered.append(definitions)
            return answer(definitions)

        toolset = native.prepared_toolset(inner, callback, loop)
        model = native.TestModel(responses=[{"text": "done"}])
        outcome = await probe.run_agent(model, "go", toolsets=[toolset])
        prepared = await probe.prepare_toolset(toolset)
        return model.captured_params()[0].get("tools", []), toolset_events(outcome), prepared

    tools, events, prepared = run(main())
    got = {(tool["name"], tool["description"]) for tool in tools}
    return offered[0], got, events, [tool["name"] for tool in prepared["tools"]]


def shorter_web(definitions):
    return [{**definitions[0], "description": "Search the web."}]


@pytest.mark.parametrize(
    "answer, tools, order",
    [
        (lambda definitions: None, {("web", "The web probe tool."), ("news", "The news probe tool.")}, ["web", "news"]),
        (lambda definitions: [], set(), []),
        (shorter_web, {("web", "Search the web.")}, ["web"]),
        (lambda definitions: definitions[::-1], {("web", "The web probe tool."), ("news", "The news probe tool.")},
         ["web", "news"]),
    ],
    ids=["none-keeps-all", "empty-hides-all", "rewrite-and-hide", "reversed-keeps-inner-order"],
)
def test_prepared_answers(answer, tools, order):
    offered, got, events, prepared = prepared_run(answer, unavailable=["gone"])
    assert [definition["name"] for definition in offered] == ["web", "news"]
    assert (got, prepared) == (tools, order)
    assert events == [("toolset_initialized", len(order))]


@pytest.mark.parametrize(
    "answer, message",
    [
        (lambda definitions: [{"name": "mail", "parameters": {}}],
         'prepared callback returned unknown tool definition "mail"'),
        (lambda definitions: [{"name": "gone", "parameters": {}}],
         'prepared callback returned unknown tool definition "gone"'),
        (lambda definitions: [definitions[0], definitions[0]], "prepared callback returned duplicate tool definitions"),
        (lambda definitions: {"name": "web"},
         "python prepared toolset callback failed: ValueError: invalid prepared definitions: "),
        (lambda definitions: 1 / 0, "python prepared toolset callback failed: ZeroDivisionError: division by zero"),
    ],
    ids=["unknown", "unavailable", "duplicate", "dict", "raises"],
)
def test_prepared_failures(answer, message):
    with pytest.raises(errors.AgentError) as caught:
        prepared_run(answer, unavailable=["gone"])
    assert str(caught.value).startswith(f"capability error: toolset search_prepared failed: {message}")


def test_prepared_names_definitions_and_report():
    async def main():
        loop = asyncio.get_running_loop()
        with_id = native.prepared_toolset(native.Toolset("search", id="x"), None, loop)
        inner = kit(loop)
        plain = native.prepared_toolset(inner, lambda context, definitions: definitions, loop)
        return with_id, plain, inner, await probe.prepare_toolset(plain)

    with_id, plain, inner, prepared = run(main())
    assert (with_id.name, with_id.id, plain.name, plain.id) == ("search_prepared", "x.prepared", "kit_prepared", None)
    assert plain.tool_definitions() == inner.tool_definitions() and plain.instructions() == inner.instructions()
    assert prepared["tools"] == inner.tool_definitions()
    assert prepared["report"]["instruction_count"] == 1
    with pytest.raises(TypeError, match="argument 'toolset': 'str' object is not an instance of 'Toolset'"):
        native.prepared_toolset("kit", None, None)


def test_prepared_tools_still_call_the_inner_tool():
    async def main():
        loop = asyncio.get_running_loop()
        toolset = native.prepared_toolset(kit(loop), lambda context, definitions: definitions, loop)
        return await probe.run_agent(echo_steps(1), "go", toolsets=[toolset])

    outcome = run(main())
    returns = [r["event"]["tool_return"] for r in outcome["records"] if r["event"]["kind"] == "tool_return"]
    assert [(r["name"], r["content"]) for r in returns] == [("echo", {"echo": {"x": 0}})]


# --- memory


class Loop:
    """Stands in for a captured loop; weakly referenceable."""


def factories(callback, loop, inner=None):
    return {
        "dynamic": lambda: native.dynamic_toolset("docs", callback, callback, callback, callback, loop),
        "prepared": lambda: native.prepared_toolset(inner or native.Toolset("kit"), callback, loop),
    }


@pytest.mark.parametrize("kind", ["dynamic", "prepared"])
def test_a_callback_closing_over_its_toolset_is_collected(kind):
    def cycle():
        holder = {}

        def callback(*arguments):
            return holder

        loop = Loop()
        holder["toolset"] = factories(callback, loop)[kind]()
        return [weakref.ref(callback), weakref.ref(loop)]

    refs = cycle()
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


@pytest.mark.parametrize("kind", ["dynamic", "prepared"])
def test_toolset_and_agent_gone_release_callbacks_and_loop(kind):
    refs = []

    async def main():
        loop = asyncio.get_running_loop()
        inner = kit(loop)

        def callback(context, definitions=None):
            return inner if kind == "dynamic" else definitions

        toolset = factories(callback, loop, inner)[kind]()
        await probe.run_agent(echo_steps(1), "go", toolsets=[toolset])
        refs.append(weakref.ref(callback))

    run(main())
    gc.collect()
    native.version()  # releases what runtime threads dropped without the lock
    assert [ref() for ref in refs] == [None]
