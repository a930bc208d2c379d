"""Toolsets from Python: `_native.Toolset`, `_native.ToolsetLifecyclePolicy` and the
`_native.ToolsetContext` every Python toolset callback receives."""

import asyncio
import gc
import inspect
import threading
import weakref

import pytest

import quorvantis._native as native
from quorvantis.resources import ResourceRegistry

probe = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object", "properties": {"x": {"type": "integer"}}}
RESOURCE = {"id": "r1", "uri": "file:///data/r1.txt", "metadata": {"kind": "text"}}


def run(coroutine):
    return asyncio.run(coroutine)


async def echo(context, arguments):
    return {"echo": arguments}


def python_tool(name, loop=None, callback=echo):
    return native.PythonTool(name, f"The {name} tool.", SCHEMA, callback, loop)


# --- Toolset


def test_python_face():
    assert native.Toolset.__doc__ == "Python wrapper around a Quorvantis toolset."
    assert str(inspect.signature(native.Toolset)) == (
        "(name, tools=None, instructions=None, id=None, max_retries=None, timeout_ms=None)")
    assert str(inspect.signature(native.ToolsetLifecyclePolicy)) == (
        "(initialization_timeout_ms=None, read_timeout_ms=None, exit_timeout_ms=None, enter_before_prepare=True, "
        "exit_after_run=True, fail_on_unavailable=False)")


def test_a_named_toolset_is_empty():
    toolset = native.Toolset("t")
    assert (toolset.name, toolset.id, toolset.instructions(), toolset.tool_definitions()) == ("t", None, [], [])
    assert native.Toolset("", id="i").id == "i"


def test_instructions_and_definitions_goldens():
    first, second = python_tool("first"), python_tool("second")
    toolset = native.Toolset("t", [first, second, first], ["a", "b"], id="t-1", max_retries=2, timeout_ms=0)
    assert toolset.id == "t-1"
    assert toolset.instructions() == [
        {"group": "t", "content": "a", "dynamic": False},
        {"group": "t", "content": "b", "dynamic": False},
    ]
    definition = {"name": "first", "description": "The first tool.", "parameters": SCHEMA}
    assert toolset.tool_definitions() == [definition, {**definition, "name": "second",
                                                       "description": "The second tool."}, definition]


@pytest.mark.parametrize(
    "arguments, error, name",
    [
        ({"tools": "abc"}, TypeError, "tools"),
        ({"tools": ["abc"]}, TypeError, "tools"),
        ({"instructions": "abc"}, TypeError, "instructions"),
        ({"instructions": [1]}, TypeError, "instructions"),
        ({"id": 5}, TypeError, "id"),
        ({"timeout_ms": -1}, OverflowError, "timeout_ms"),
        ({"max_retries": -1}, OverflowError, "max_retries"),
    ],
)
def test_toolset_refuses(arguments, error, name):
    with pytest.raises(error, match=f"argument '{name}'"):
        native.Toolset("t", **arguments)


# --- ToolsetLifecyclePolicy


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ({}, {"enter_before_prepare": True, "exit_after_run": True, "fail_on_unavailable": False}),
        ({"read_timeout_ms": 500},
         {"enter_before_prepare": True, "exit_after_run": True, "fail_on_unavailable": False, "read_timeout_ms": 500}),
        ({"initialization_timeout_ms": 1, "read_timeout_ms": 2, "exit_timeout_ms": 3, "enter_before_prepare": False,
          "exit_after_run": False, "fail_on_unavailable": True},
         {"enter_before_prepare": False, "exit_after_run": False, "exit_timeout_ms": 3, "fail_on_unavailable": True,
          "initialization_timeout_ms": 1, "read_timeout_ms": 2}),
    ],
)
def test_policy_to_dict(arguments, expected):
    policy = native.ToolsetLifecyclePolicy(**arguments)
    converted = policy.to_dict()
    assert converted == expected and list(converted) == sorted(expected)
    for key, value in expected.items():
        assert getattr(policy, key) == value
    for key in {"initialization_timeout_ms", "read_timeout_ms", "exit_timeout_ms"} - set(expected):
        assert getattr(policy, key) is None


@pytest.mark.parametrize(
    "arguments, error, name",
    [
        ({"enter_before_prepare": None}, TypeError, "enter_before_prepare"),
        ({"exit_after_run": 1}, TypeError, "exit_after_run"),
        ({"fail_on_unavailable": None}, TypeError, "fail_on_unavailable"),
        ({"read_timeout_ms": -5}, OverflowError, "read_timeout_ms"),
        ({"exit_timeout_ms": "5"}, TypeError, "exit_timeout_ms"),
    ],
)
def test_policy_refuses(arguments, error, name):
    with pytest.raises(error, match=f"argument '{name}'"):
        native.ToolsetLifecyclePolicy(**arguments)


# --- in a run


def test_a_toolset_of_python_tools_serves_a_run():
    async def main():
        loop = asyncio.get_running_loop()
        toolset = native.Toolset("kit", [python_tool("echo", loop)], ["Use echo to repeat things."])
        model = native.TestModel(responses=[
            native.TestModel.tool_call_response([{"id": "c1", "name": "echo", "arguments": {"x": 4}}]),
            {"text": "done"},
        ])
        outcome = await probe.run_agent(model, "go", toolsets=[toolset])
        return model, outcome

    model, outcome = run(main())
    assert outcome["result"]["output"] == "done"
    returns = [r["event"]["tool_return"] for r in outcome["records"] if r["event"]["kind"] == "tool_return"]
    assert [(r["name"], r["content"]) for r in returns] == [("echo", {"echo": {"x": 4}})]
    params = model.captured_params()[0]
    assert [tool["name"] for tool in params["tools"]] == ["echo"]
    assert [(i["text"], i["metadata"]["quorvantis_toolset_group"]) for i in params["instructions"]] == [
        ('<tool-instruction name="kit">Use echo to repeat things.</tool-instruction>', "kit")]


# --- ToolsetContext


def snapshot(**arguments):
    async def main():
        return await probe.toolset_context(**arguments)

    return run(main())


def test_toolset_context_cannot_be_constructed():
    with pytest.raises(TypeError):
        native.ToolsetContext()
    assert native.ToolsetContext.__doc__ == "Python projection of Quorvantis's toolset preparation context."


def test_without_an_environment():
    context = snapshot()
    assert (context.environment, context.workspace_root, context.run_id) == (None, None, None)
    assert isinstance(context.conversation_id, str) and context.conversation_id
    assert isinstance(context.agent_id, str) and context.session_id is None and context.run_step == 0
    assert isinstance(context.resources, ResourceRegistry)
    assert context.resources.resources == []
    assert context.metadata == {} and context.run_attachments == {}
    assert context.raw_context["conversation_id"] == context.conversation_id


@pytest.mark.parametrize(
    "environment, provider_id, resources, workspace",
    [
        ({"virtual": "mem", "resources": [RESOURCE]}, "mem", [RESOURCE], "."),
        ({"id": "scripted", "workspace": "/work", "resources": [RESOURCE]}, "scripted", [RESOURCE], "/work"),
        ({"id": "broken", "resources": [RESOURCE], "export_error": "no export"}, "broken", [], None),
    ],
)
def test_with_an_environment(environment, provider_id, resources, workspace):
    context = snapshot(environment=environment, run_id="run-1")
    assert context.run_id == "run-1"
    assert isinstance(context.environment, native.EnvironmentProvider)
    assert context.environment.id == provider_id
    assert context.workspace_root == workspace
    assert isinstance(context.resources, ResourceRegistry)
    assert context.resources.resources == resources


def test_metadata_reads_are_distinct_copies():
    context = snapshot(metadata={"a": {"b": 1}, "c": 2})
    metadata, attachments = context.metadata, context.run_attachments
    assert metadata == attachments == {"a": {"b": 1}, "c": 2}
    assert metadata is not attachments and list(metadata) == ["a", "c"]
    metadata["a"]["b"] = 9
    attachments["new"] = True
    assert context.metadata == context.run_attachments == {"a": {"b": 1}, "c": 2}


# --- memory


def test_a_finished_run_releases_the_callbacks_and_loops():
    class Loop:
        """Stands in for the loop reference a tool keeps; weakly referenceable."""

    refs = []

    async def main():
        loop = asyncio.get_running_loop()

        async def callback(context, arguments):
            return "ok"

        kept = Loop()
        tool = native.PythonTool("echo", None, SCHEMA, callback, loop)
        marker = native.PythonTool("marker", None, SCHEMA, callback, kept)
        toolset = native.Toolset("kit", [tool, marker])
        model = native.TestModel(responses=[
            native.TestModel.tool_call_response([{"id": "c1", "name": "echo", "arguments": {}}]), {"text": "done"}])
        await probe.run_agent(model, "go", toolsets=[toolset])
        refs.extend([weakref.ref(callback), weakref.ref(kept)])

    run(main())
    gc.collect()
    native.version()  # releases what runtime threads dropped without the lock
    assert [ref() for ref in refs] == [None, None]


def test_the_last_native_reference_may_go_on_a_runtime_thread():
    refs = []
    release = threading.Event()

    async def main():
        loop = asyncio.get_running_loop()

        async def slow(context, arguments):
            # The run ends only after Python dropped its own references.
            await asyncio.get_running_loop().run_in_executor(None, release.wait)
            return "ok"

        toolset = native.Toolset("kit", [native.PythonTool("slow", None, SCHEMA, slow, loop)])
        model = native.TestModel(responses=[
            native.TestModel.tool_call_response([{"id": "c1", "name": "slow", "arguments": {}}]), {"text": "done"}])
        future = probe.run_agent(model, "go", toolsets=[toolset])
        refs.append(weakref.ref(slow))
        del slow, toolset, model
        gc.collect()
        assert refs[0]() is not None  # the run still holds it
        release.set()
        await future

    run(main())
    gc.collect()
    native.version()
    assert refs[0]() is None
