"""The module functions that build toolsets from data: the first-party bundles, the wrappers over
one toolset, the combined, tool search and tool proxy toolsets, and the MCP toolset."""

import asyncio
import inspect
import re

import pytest

import quorvantis._native as native

probe = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object", "properties": {"x": {"type": "integer"}}}
PREFIX_ERROR = ("ToolProxyToolset name prefix must start with a letter and contain only letters, numbers, and "
                "underscores")
MCP_CONFIG = {
    "id": "gh",
    # Nothing may start it: the toolset only declares the server's tools.
    "transport": {"Stdio": {"command": "/nonexistent/mcp-server"}},
    "tools": [{"name": "issues", "description": "List issues.", "parameters": SCHEMA}],
}


def run(coroutine):
    return asyncio.run(coroutine)


async def echo(context, arguments):
    return {"echo": arguments}


def kit(loop=None, name="kit", id="kit-1", tool_names=("echo",), metadata=None):
    tools = [native.PythonTool(tool, f"The {tool} tool.", SCHEMA, echo, loop, metadata=metadata)
             for tool in tool_names]
    return native.Toolset(name, tools, id=id)


def names_of(toolset):
    return [definition["name"] for definition in toolset.tool_definitions()]


def calling(*calls, final="done"):
    """A scripted model that makes each step's calls of (name, arguments), then answers."""
    steps = [native.TestModel.tool_call_response(
        [{"id": f"c{i}_{j}", "name": name, "arguments": arguments} for j, (name, arguments) in enumerate(step)])
        for i, step in enumerate(calls)]
    return native.TestModel(responses=[*steps, {"text": final}])


def tool_returns(outcome):
    return [r["event"]["tool_return"] for r in outcome["records"] if r["event"]["kind"] == "tool_return"]


def custom_events(outcome, kind):
    return [r["event"]["event"]["payload"] for r in outcome["records"]
            if r["event"]["kind"] == "custom" and r["event"]["event"]["kind"] == kind]


async def run_with(toolsets, model):
    return await probe.run_agent(model, "go", toolsets=toolsets)


# --- signatures and docstrings

FACES = [
    ("core_toolsets", "()", "Build all currently implemented first-party core toolsets."),
    ("environment_toolsets", "()", "Build the first-party filesystem and shell toolsets."),
    ("filesystem_toolset", "()", "Build the first-party filesystem toolset backed by an attached environment."),
    ("shell_toolset", "()", "Build the first-party foreground shell toolset backed by an attached environment."),
    ("task_toolset", "()", "Build the first-party task-management toolset."),
    ("context_toolset", "()", "Build the first-party context-management toolset."),
    ("host_io_toolset", "()", "Build the first-party host I/O toolset."),
    ("combined_toolset", "(name, toolsets, id=None, max_retries=None, timeout_ms=None)",
     "Build a combined toolset over several native toolsets."),
    ("renamed_toolset", "(toolset, mappings)", "Build a renamed toolset wrapper."),
    ("prefixed_toolset", "(toolset, prefix)", "Build a prefixed toolset wrapper."),
    ("filtered_toolset", "(toolset, include=None, exclude=None)", "Build a statically filtered toolset wrapper."),
    ("metadata_toolset", "(toolset, metadata)",
     "Build a toolset wrapper that merges metadata into every exposed tool."),
    ("approval_required_toolset", "(toolset, names, reason=None)", "Build an approval-required toolset wrapper."),
    ("deferred_toolset", "(toolset, names, reason=None)", "Build a deferred-call toolset wrapper."),
    ("tool_search_toolset", "(toolsets, max_results)", "Build a direct dynamic tool-search toolset."),
    ("tool_proxy_toolset", "(toolsets, prefix, max_results, namespace_descriptions)",
     "Build a fixed two-tool proxy over wrapped toolsets."),
    ("mcp_toolset", "(config)", "Build a deferred-call MCP toolset from typed MCP configuration."),
]


@pytest.mark.parametrize("name, signature, doc", FACES, ids=[face[0] for face in FACES])
def test_python_face(name, signature, doc):
    function = getattr(native, name)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc


# --- argument errors

FAILURES = [
    (lambda t: native.combined_toolset("c", t), TypeError, "argument 'toolsets': 'Toolset' object is not an instance"),
    (lambda t: native.combined_toolset("c", "kit"), TypeError, "argument 'toolsets'"),
    (lambda t: native.tool_search_toolset([t, "kit"], None), TypeError,
     "argument 'toolsets': 'str' object is not an instance of 'Toolset'"),
    (lambda t: native.combined_toolset(None, [t]), TypeError, "argument 'name'"),
    (lambda t: native.prefixed_toolset(t, None), TypeError, "argument 'prefix'"),
    (lambda t: native.prefixed_toolset([t], "p"), TypeError,
     "argument 'toolset': 'list' object is not an instance of 'Toolset'"),
    (lambda t: native.deferred_toolset(t, "echo"), TypeError, "argument 'names'"),
    (lambda t: native.approval_required_toolset(t, [1]), TypeError, "argument 'names'"),
    (lambda t: native.approval_required_toolset(t, ["echo", ""]), ValueError,
     "^argument 'names': approval-required tool names must not be empty$"),
    (lambda t: native.approval_required_toolset(t, ["echo"], reason=5), TypeError, "argument 'reason'"),
    (lambda t: native.filtered_toolset(t, include="echo"), TypeError, "argument 'include'"),
    (lambda t: native.renamed_toolset(t, {"echo": 1}), TypeError, "argument 'mappings'"),
    (lambda t: native.renamed_toolset(t, [("echo", "say")]), TypeError, "argument 'mappings'"),
    (lambda t: native.tool_proxy_toolset([t], None, None, {1: "d"}), TypeError, "argument 'namespace_descriptions'"),
    (lambda t: native.tool_search_toolset([t], -1), OverflowError, "argument 'max_results'"),
    (lambda t: native.tool_proxy_toolset([t], None, -1, None), OverflowError, "argument 'max_results'"),
    (lambda t: native.combined_toolset("c", [t], timeout_ms=-1), OverflowError, "argument 'timeout_ms'"),
    (lambda t: native.combined_toolset("c", [t], max_retries=-1), OverflowError, "argument 'max_retries'"),
    (lambda t: native.tool_proxy_toolset([t]), TypeError,
     "missing 3 required arguments: 'prefix', 'max_results', and 'namespace_descriptions'"),
    (lambda t: native.tool_search_toolset([t]), TypeError, "missing 1 required argument: 'max_results'"),
    (lambda t: native.filtered_toolset(t), ValueError, "^filtered_toolset requires include or exclude$"),
    (lambda t: native.filtered_toolset(t, None, None), ValueError, "^filtered_toolset requires include or exclude$"),
    (lambda t: native.filtered_toolset(t, [], []), ValueError,
     "^filtered_toolset accepts include or exclude, not both$"),
    (lambda t: native.filtered_toolset(t, ["echo"], exclude=["x"]), ValueError,
     "^filtered_toolset accepts include or exclude, not both$"),
    (lambda t: native.metadata_toolset(t, [1]), ValueError, "^metadata_toolset metadata must be an object$"),
    (lambda t: native.metadata_toolset(t, None), ValueError, "^metadata_toolset metadata must be an object$"),
    (lambda t: native.metadata_toolset(t, {"x": float("nan")}), ValueError, "not JSON serializable"),
    (lambda t: native.mcp_toolset({"id": "gh"}), ValueError,
     "^invalid MCP toolset config: missing field `transport`$"),
    (lambda t: native.mcp_toolset({"id": "gh", "transport": {"Stdio": {}}}), ValueError,
     "^invalid MCP toolset config: "),
    (lambda t: native.mcp_toolset({**MCP_CONFIG, "id": "  "}), ValueError, "^MCP toolset id must not be empty$"),
    (lambda t: native.tool_proxy_toolset([t], "1docs", None, None), ValueError, f"^{PREFIX_ERROR}$"),
    (lambda t: native.tool_proxy_toolset([t], "do-cs", None, None), ValueError, f"^{PREFIX_ERROR}$"),
]


@pytest.mark.parametrize("call, error, text", FAILURES)
def test_argument_errors_leave_the_argument_toolset_working(call, error, text):
    toolset = kit()
    before = toolset.tool_definitions()
    with pytest.raises(error, match=text):
        call(toolset)
    assert (toolset.name, toolset.id, toolset.tool_definitions()) == ("kit", "kit-1", before)
    assert names_of(native.prefixed_toolset(toolset, "p")) == ["p_echo"]


# --- names and ids


def test_the_first_party_sets_in_order():
    core = native.core_toolsets()
    assert all(isinstance(toolset, native.Toolset) for toolset in core)
    assert [(t.name, t.id) for t in core] == [
        ("filesystem", "filesystem"), ("shell", "shell"), ("task", "task"), ("context", "context"),
        ("host_io", "host_io")]
    assert [t.name for t in native.environment_toolsets()] == ["filesystem", "shell"]
    singles = [native.filesystem_toolset(), native.shell_toolset(), native.task_toolset(), native.context_toolset(),
               native.host_io_toolset()]
    assert [names_of(t) for t in singles] == [names_of(t) for t in core]
    assert names_of(native.host_io_toolset()) == ["search", "fetch", "scrape", "download", "read_media"]


WRAPPER_SUFFIXES = [
    (lambda t: native.filtered_toolset(t, exclude=[]), "_filtered", ".filtered"),
    (lambda t: native.renamed_toolset(t, {}), "_renamed", ".renamed"),
    (lambda t: native.metadata_toolset(t, {}), "_metadata", ".metadata"),
    (lambda t: native.approval_required_toolset(t, []), "_approval_required", ".approval_required"),
    (lambda t: native.deferred_toolset(t, []), "_deferred", ".deferred"),
]


@pytest.mark.parametrize("wrap, name_suffix, id_suffix", WRAPPER_SUFFIXES)
def test_wrapper_names_and_ids(wrap, name_suffix, id_suffix):
    with_id, without_id = kit(), kit(id=None)
    assert (wrap(with_id).name, wrap(with_id).id) == ("kit" + name_suffix, "kit-1" + id_suffix)
    assert (wrap(without_id).name, wrap(without_id).id) == ("kit" + name_suffix, None)
    # Nothing selected or changed: the tools pass through as they are.
    assert wrap(with_id).tool_definitions() == with_id.tool_definitions()


@pytest.mark.parametrize(
    "build, name, id, tools",
    [
        (lambda: native.prefixed_toolset(native.shell_toolset(), "gh"), "gh_shell", "gh_shell",
         ["gh_shell_exec", "gh_shell_wait", "gh_shell_status", "gh_shell_input", "gh_shell_signal", "gh_shell_kill"]),
        (lambda: native.prefixed_toolset(kit(), ""), "_kit", "_kit", ["_echo"]),
        (lambda: native.combined_toolset("", []), "", None, []),
        (lambda: native.combined_toolset("both", [kit(), kit(tool_names=["say"])], id="c", max_retries=2,
                                         timeout_ms=0), "both", "c", ["echo", "say"]),
        (lambda: native.renamed_toolset(kit(tool_names=["echo", "keep"]), {"echo": "say", "absent": "x"}),
         "kit_renamed", "kit-1.renamed", ["say", "keep"]),
        (lambda: native.filtered_toolset(kit(tool_names=["a", "b", "c"]), include=["c", "a", "zz"]),
         "kit_filtered", "kit-1.filtered", ["a", "c"]),
        (lambda: native.filtered_toolset(kit(tool_names=["a", "b", "c"]), exclude=["b"]),
         "kit_filtered", "kit-1.filtered", ["a", "c"]),
        (lambda: native.tool_search_toolset([kit(tool_names=["b", "a"])], None), "tool_search", None,
         ["tool_search", "a", "b"]),
        (lambda: native.mcp_toolset(MCP_CONFIG), "gh", "gh", ["issues"]),
        (lambda: native.mcp_toolset({**MCP_CONFIG, "tool_prefix": "hub", "unknown": 1}), "gh", "gh", ["hub_issues"]),
    ],
)
def test_names_ids_and_tools(build, name, id, tools):
    toolset = build()
    assert (toolset.name, toolset.id, names_of(toolset)) == (name, id, tools)


@pytest.mark.parametrize(
    "prefix, tools, group",
    [
        ("  __docs__ ", ["docs_search_tool", "docs_call_tool"], "docs-tool-proxy"),
        ("docs_2", ["docs_2_search_tool", "docs_2_call_tool"], "docs_2-tool-proxy"),
        (None, ["search_tools", "call_tool"], "tool-proxy"),
        ("_", ["search_tools", "call_tool"], "tool-proxy"),
        ("", ["search_tools", "call_tool"], "tool-proxy"),
    ],
)
def test_proxy_prefixes(prefix, tools, group):
    proxy = native.tool_proxy_toolset([kit()], prefix, None, None)
    # The proxy's own id is its instruction group; the toolset keeps its name and reports no id.
    assert (proxy.name, proxy.id, names_of(proxy)) == ("tool_proxy", None, tools)
    assert [instruction["group"] for instruction in proxy.instructions()] == [group]


def test_proxy_namespace_descriptions():
    proxy = native.tool_proxy_toolset([native.task_toolset()], None, None, {"task": "Track the work."})
    assert proxy.instructions()[0]["content"].endswith("\n- task: Track the work. (4 tools)")


def test_the_metadata_wrapper_over_an_empty_dict_keeps_the_metadata():
    toolset = kit(metadata={"a": 1})
    assert native.metadata_toolset(toolset, {}).tool_definitions() == toolset.tool_definitions()


# --- in runs


@pytest.mark.parametrize("include, exclude, offered", [([], None, []), (None, [], ["a", "b"]), (["b"], None, ["b"])])
def test_filters_decide_what_the_model_is_offered(include, exclude, offered):
    async def main():
        model = calling()
        filtered = native.filtered_toolset(kit(tool_names=["a", "b"]), include, exclude)
        await run_with([filtered], model)
        return [tool["name"] for tool in model.captured_params()[0].get("tools", [])]

    assert run(main()) == offered


def test_metadata_entries_replace_the_tools_own_in_the_offered_definition():
    async def main():
        model = calling()
        toolset = kit(metadata={"owner": "tool", "kept": True})
        await run_with([native.metadata_toolset(toolset, {"owner": "wrapper", "added": [1]})], model)
        return model.captured_params()[0]["tools"][0]["metadata"]

    metadata = run(main())
    assert {key: metadata[key] for key in ["owner", "kept", "added"]} == {"owner": "wrapper", "kept": True,
                                                                          "added": [1]}


def test_approval_required_leaves_the_run_waiting():
    async def main():
        loop = asyncio.get_running_loop()
        gated = native.approval_required_toolset(kit(loop, tool_names=["echo", "free"]), ["echo"], "ask first")
        return await run_with([gated], calling([("free", {"x": 1}), ("echo", {"x": 2})]))

    outcome = run(main())
    assert outcome["result"]["output"] == ""
    free, echoed = tool_returns(outcome)
    assert (free["name"], free["content"]) == ("free", {"echo": {"x": 1}})
    assert echoed["metadata"]["control_flow"] == "approval_required"
    assert echoed["metadata"]["approval"] == {"arguments": {"x": 2}, "reason": "ask first", "toolset": "kit-1"}
    assert custom_events(outcome, "run_waiting")[0]["pending_approvals"] == 1


@pytest.mark.parametrize(
    "reason, expected", [("host runs it", "host runs it"), (None, "configured deferred tool policy"), ("", "")])
def test_deferred_calls_carry_the_reason(reason, expected):
    async def main():
        loop = asyncio.get_running_loop()
        deferred = native.deferred_toolset(kit(loop), ["kit-1"], reason)
        return await run_with([deferred], calling([("echo", {"x": 3})]))

    outcome = run(main())
    [returned] = tool_returns(outcome)
    assert returned["metadata"]["control_flow"] == "call_deferred"
    record = returned["metadata"]["deferred"]
    assert (record["kind"], record["reason"], record["tool_name"], record["arguments"]) == (
        "client_tool_call", expected, "echo", {"x": 3})
    assert custom_events(outcome, "run_waiting")[0]["deferred_tools"] == 1


def test_an_mcp_tool_call_ends_deferred_without_a_connection():
    async def main():
        return await run_with([native.mcp_toolset(MCP_CONFIG)], calling([("issues", {"x": 1})]))

    outcome = run(main())
    [returned] = tool_returns(outcome)
    record = returned["metadata"]["deferred"]
    assert (record["kind"], record["server_id"], record["tool_name"], record["arguments"]) == (
        "mcp_tool_call", "gh", "issues", {"x": 1})
    assert custom_events(outcome, "run_waiting")[0]["deferred_tools"] == 1


def test_one_toolset_serves_two_prefixed_wrappers_and_itself():
    async def main():
        loop = asyncio.get_running_loop()
        shared = kit(loop)
        first, second = native.prefixed_toolset(shared, "a"), native.prefixed_toolset(shared, "b")
        both = await run_with([first, second], calling([("a_echo", {"x": 1}), ("b_echo", {"x": 2})]))
        alone = await run_with([shared], calling([("echo", {"x": 3})]))
        return both, alone

    both, alone = run(main())
    assert [(r["name"], r["content"]) for r in tool_returns(both)] == [("a_echo", {"echo": {"x": 1}}),
                                                                      ("b_echo", {"echo": {"x": 2}})]
    assert [(r["name"], r["content"]) for r in tool_returns(alone)] == [("echo", {"echo": {"x": 3}})]


def search_answer(outcome):
    [returned] = tool_returns(outcome)
    return returned["content"]


@pytest.mark.parametrize("max_results, found", [(None, ["a_tool", "b_tool"]), (1, ["a_tool"]), (0, [])])
def test_proxy_search_results_are_limited(max_results, found):
    async def main():
        proxy = native.tool_proxy_toolset([kit(tool_names=["a_tool", "b_tool"])], None, max_results, None)
        return await run_with([proxy], calling([("search_tools", {"query": "tool"})]))

    content = search_answer(run(main()))["content"]
    assert re.findall(r'<tool name="([^"]+)"', content) == found
