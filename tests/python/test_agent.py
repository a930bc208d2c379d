"""Building an Agent and its Subagents from Python: the signatures, every argument error with its
class, message and note, which error wins when several arguments are bad, where the model, tool and
security configurations come from, and how the agent holds its Python tools."""

import gc
import inspect
import re
import weakref

import pytest

import quorvantis._native as native

probe = pytest.importorskip("_quorvantis_testing")

MODEL = native.TestModel()


def tool(name="echo", callback=print):
    return native.PythonTool(name, "Echo.", {"type": "object"}, callback, None)


def record(**arguments):
    return probe.agent_record(native.Agent(MODEL, **arguments))


class Raises:
    def to_dict(self):
        raise KeyError("to_dict failed")


class NoNative:
    def to_native(self):
        raise LookupError("no native object")


class BadDump:
    def model_dump_json(self):
        raise OSError("dump failed")


class Counts:
    """A configuration object that counts how often it was converted."""

    def __init__(self, value):
        self.value, self.calls = value, 0

    def to_dict(self):
        self.calls += 1
        return self.value


def test_python_face():
    assert str(inspect.signature(native.Agent)) == (
        "(model, tools=None, instructions=None, name=None, model_settings=None, request_params=None, "
        "output_schema=None, output_policy=None, subagents=None, subagent_delegation_mode=None, "
        "capability_bundles=None, toolsets=None, approval_required_tools=None, runtime_config=None, skills=None, "
        "environment=None, media_uploader=None, tool_config=None, security=None)")
    assert native.Agent.__doc__ == "Python wrapper around the Quorvantis runtime agent."
    assert str(inspect.signature(native.Subagent)) == (
        "(name, agent, description=None, required_tools=None, optional_tools=None, denied_tools=None, "
        "auto_inherit=True, inherit_all_when_empty=False, allow_nested_delegation=False, inherit_hooks=False, "
        "inherit_capability_bundles=False, denied_capabilities=None)")
    assert native.Subagent.__doc__ == "Python wrapper around a Quorvantis subagent configuration."


NOT_SEQUENCE = "'{}' object is not an instance of 'Sequence'"
NOT_STR = "'int' object is not an instance of 'str'"
STR_LIST = "Can't extract `str` to `Vec`"
EMPTY_APPROVAL_NAME = "approval-required tool names must not be empty"


def agent_failures():
    a_tool = tool()
    an_agent = native.Agent(MODEL)
    invalid = r"{}: .+"
    # (make, class, message (a regular expression), note naming the argument or None)
    return [
        (lambda: native.Agent(), TypeError, re.escape("Agent() missing 1 required argument: 'model'"), None),
        (lambda: native.Agent(MODEL, tool=[a_tool]), TypeError,
         re.escape("Agent() got an unexpected keyword argument 'tool'"), None),
        (lambda: native.Agent(MODEL, model=MODEL), TypeError,
         re.escape("Agent() got multiple values for argument 'model'"), None),
        (lambda: native.Agent(MODEL, *[None] * 19), TypeError,
         re.escape("Agent() takes from 1 to 19 positional arguments but 20 were given"), None),
        (lambda: native.Agent(MODEL, tools=a_tool), TypeError, re.escape(NOT_SEQUENCE.format("PythonTool")), "tools"),
        (lambda: native.Agent(MODEL, tools={a_tool}), TypeError, re.escape(NOT_SEQUENCE.format("set")), "tools"),
        (lambda: native.Agent(MODEL, tools="echo"), TypeError, re.escape(STR_LIST), "tools"),
        (lambda: native.Agent(MODEL, tools=[a_tool, 1]), TypeError,
         re.escape("'int' object is not an instance of 'PythonTool'"), "tools"),
        (lambda: native.Agent(MODEL, instructions="be brief"), TypeError, re.escape(STR_LIST), "instructions"),
        (lambda: native.Agent(MODEL, instructions=["a", 1]), TypeError, re.escape(NOT_STR), "instructions"),
        (lambda: native.Agent(MODEL, name=1), TypeError, re.escape(NOT_STR), "name"),
        (lambda: native.Agent(MODEL, subagents=[an_agent]), TypeError,
         re.escape("'Agent' object is not an instance of 'Subagent'"), "subagents"),
        (lambda: native.Agent(MODEL, subagent_delegation_mode=1), TypeError, re.escape(NOT_STR),
         "subagent_delegation_mode"),
        (lambda: native.Agent(MODEL, subagent_delegation_mode="Blocking"), ValueError,
         re.escape("unsupported subagent delegation mode: Blocking"), None),
        (lambda: native.Agent(MODEL, capability_bundles=[a_tool]), TypeError,
         re.escape("'PythonTool' object is not an instance of 'CapabilityBundle'"), "capability_bundles"),
        (lambda: native.Agent(MODEL, toolsets=[a_tool]), TypeError,
         re.escape("'PythonTool' object is not an instance of 'Toolset'"), "toolsets"),
        (lambda: native.Agent(MODEL, approval_required_tools="echo"), TypeError, re.escape(STR_LIST),
         "approval_required_tools"),
        (lambda: native.Agent(MODEL, approval_required_tools=[1]), TypeError, re.escape(NOT_STR),
         "approval_required_tools"),
        # An empty name would gate every direct tool; it is refused as the list is converted, so before
        # the later checks.
        (lambda: native.Agent(MODEL, approval_required_tools=["echo", ""]), ValueError, re.escape(EMPTY_APPROVAL_NAME),
         "approval_required_tools"),
        (lambda: native.Agent("openai:gpt", approval_required_tools=[""], output_schema={"type": "object"},
                              output_policy={"mode": "tool"}), ValueError, re.escape(EMPTY_APPROVAL_NAME),
         "approval_required_tools"),
        (lambda: native.Agent(MODEL, output_schema={"type": "object"}, output_policy={"mode": "tool"}), ValueError,
         re.escape("pass output_schema or output_policy, not both"), None),
        (lambda: native.Agent("openai:gpt"), TypeError,
         re.escape("model must be a quorvantis.testing.TestModel, FunctionModel, or ProviderModel"), None),
        (lambda: native.Agent(MODEL, skills=object()), ValueError, re.escape("skills must be a SkillRegistry"), None),
        (lambda: native.Agent(MODEL, model_settings={"temperature": "hot"}), ValueError,
         invalid.format("invalid model settings"), None),
        (lambda: native.Agent(MODEL, runtime_config={"max_images": "many"}), ValueError,
         invalid.format("invalid runtime_config"), None),
        (lambda: native.Agent(MODEL, runtime_config={"model_config": None}), ValueError,
         invalid.format("invalid runtime_config"), None),
        (lambda: native.Agent(MODEL, tool_config={"skip_url_verification": 1}), ValueError,
         invalid.format("invalid tool_config"), None),
        (lambda: native.Agent(MODEL, runtime_config={"tool_config": {"skip_url_verification": 1}}), ValueError,
         invalid.format(re.escape("invalid runtime_config.tool_config")), None),
        (lambda: native.Agent(MODEL, request_params={"tools": 5}), ValueError, invalid.format("invalid request params"),
         None),
        (lambda: native.Agent(MODEL, output_schema=5), ValueError, "output schema must be a mapping, got .+", None),
        (lambda: native.Agent(MODEL, output_schema={"name": 1, "schema": {}}), ValueError,
         invalid.format("invalid output schema"), None),
        (lambda: native.Agent(MODEL, output_policy=5), ValueError, re.escape("output policy must be a mapping"), None),
        (lambda: native.Agent(MODEL, output_policy={"mode": "fast"}), ValueError,
         re.escape("unsupported output mode: fast"), None),
        (lambda: native.Agent(MODEL, output_policy={"schema": {"name": 1, "schema": {}}}), ValueError,
         invalid.format("invalid output policy schema"), None),
        (lambda: native.Agent(MODEL, media_uploader=object()), ValueError,
         re.escape("media_uploader must be a MediaUploader"), None),
        (lambda: native.Agent(MODEL, environment=object()), ValueError,
         re.escape("environment must be an EnvironmentProvider"), None),
        (lambda: native.Agent(MODEL, security={"shell_review": 5}), ValueError, invalid.format("invalid security"),
         None),
        (lambda: native.Agent(MODEL, runtime_config={"security": {"shell_review": 5}}), ValueError,
         invalid.format(re.escape("invalid runtime_config.security")), None),
        # What a called Python method raises passes through unchanged.
        (lambda: native.Agent(MODEL, tool_config=Raises()), KeyError, re.escape("'to_dict failed'"), None),
        (lambda: native.Agent(MODEL, environment=NoNative()), LookupError, "no native object", None),
        (lambda: native.Agent(MODEL, model_settings=BadDump()), OSError, "dump failed", None),
        (lambda: native.Agent(MODEL, runtime_config=object()), TypeError, "Object of type object is not JSON .+",
         None),
        (lambda: native.Agent(MODEL, runtime_config={"max_images": float("nan")}), ValueError,
         invalid.format("value is not JSON serializable"), None),
        (lambda: native.Subagent("helper", MODEL), TypeError,
         re.escape("subagent agent must be a quorvantis.Agent"), None),
        (lambda: native.Subagent("helper", native.AgentRuntime(MODEL)), TypeError,
         re.escape("subagent agent must be a quorvantis.Agent"), None),
        (lambda: native.Subagent("helper"), TypeError, re.escape("Subagent() missing 1 required argument: 'agent'"),
         None),
        (lambda: native.Subagent(1, an_agent), TypeError, re.escape(NOT_STR), "name"),
        (lambda: native.Subagent("helper", an_agent, description=1), TypeError, re.escape(NOT_STR), "description"),
        (lambda: native.Subagent("helper", an_agent, required_tools="echo"), TypeError, re.escape(STR_LIST),
         "required_tools"),
        (lambda: native.Subagent("helper", an_agent, optional_tools=5), TypeError,
         re.escape(NOT_SEQUENCE.format("int")), "optional_tools"),
        (lambda: native.Subagent("helper", an_agent, denied_capabilities=[1]), TypeError, re.escape(NOT_STR),
         "denied_capabilities"),
        (lambda: native.Subagent("helper", an_agent, auto_inherit=1), TypeError,
         re.escape("'int' object is not an instance of 'bool'"), "auto_inherit"),
        (lambda: native.Subagent("helper", an_agent, inherit_hooks=None), TypeError,
         re.escape("'NoneType' object is not an instance of 'bool'"), "inherit_hooks"),
    ]


@pytest.mark.parametrize("make, error, message, note", agent_failures())
def test_argument_errors(make, error, message, note):
    with pytest.raises(error) as caught:
        make()
    assert type(caught.value) is error
    assert re.fullmatch(message, str(caught.value))
    assert getattr(caught.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])


@pytest.mark.parametrize(
    "arguments, error, expected",
    [
        (dict(model=object(), tools="echo", output_schema={}, output_policy={}), TypeError, STR_LIST),
        (dict(model=object(), output_schema={}, output_policy={}), ValueError,
         "pass output_schema or output_policy, not both"),
        (dict(model=MODEL, environment=object(), security={"shell_review": 5}), ValueError,
         "environment must be an EnvironmentProvider"),
        (dict(model=MODEL, runtime_config={"max_images": "x"}, tool_config={"skip_url_verification": 1}), ValueError,
         "invalid runtime_config: "),
    ],
)
def test_the_first_error_in_argument_order_wins(arguments, error, expected):
    with pytest.raises(error) as caught:
        native.Agent(**arguments)
    assert type(caught.value) is error and str(caught.value).startswith(expected)


def test_left_out_and_none_are_the_same():
    names = list(inspect.signature(native.Agent).parameters)[1:]
    assert record(**{name: None for name in names}) == record()
    assert record()["tools"] == {} and record()["toolsets"] == [] and record()["instructions"] == []
    assert record()["security"] is None and record()["tool_config"] is None and not record()["environment"]
    agent = probe.agent_record(native.Agent(MODEL, (tool(),), ["be brief"], "helper"))
    assert (list(agent["tools"]), agent["instructions"], agent["name"]) == (["echo"], ["be brief"], "helper")
    assert native.Agent(MODEL, subagent_delegation_mode="async") is not None


TOOL_CONFIG = {"view_max_text_file_size": 123}
MALFORMED_TOOL_CONFIG = {"view_max_text_file_size": "big"}
SECURITY = {"shell_review": {"enabled": True}}
MALFORMED_SECURITY = {"shell_review": 5}


@pytest.mark.parametrize("key, good, malformed", [("tool_config", TOOL_CONFIG, MALFORMED_TOOL_CONFIG),
                                                  ("security", SECURITY, MALFORMED_SECURITY)])
def test_where_tool_and_security_configuration_come_from(key, good, malformed):
    expected = record(**{key: good})[key]
    assert expected is not None and expected != record(**{key: {}})[key]
    cases = [
        (dict(), None),
        ({key: {key: good}}, expected),  # wrapped in its own name
        ({key: Counts(good)}, expected),
        ({key: good, "runtime_config": {key: malformed}}, expected),  # the member is never read
        ({key: {}, "runtime_config": {key: good}}, record(**{key: {}})[key]),  # the argument wins whole
        ({key: {"unknown": 1}}, record(**{key: {}})[key]),  # unknown keys are skipped, defaults filled
        ({"runtime_config": {key: good}}, expected),
        ({"runtime_config": good}, None),  # the whole runtime_config never counts as one
    ]
    for arguments, configuration in cases:
        assert record(**arguments)[key] == configuration, arguments


def test_where_the_model_configuration_comes_from():
    default = record()["model_config"]
    assert record(runtime_config={"tool_config": TOOL_CONFIG})["model_config"] == default
    member = record(runtime_config={"model_config": {"max_images": 3}, "max_images": 5})["model_config"]
    whole = record(runtime_config={"max_images": 3})["model_config"]
    assert member == whole == {**default, "max_images": 3}


def test_runtime_config_is_converted_once_per_use():
    for arguments, calls in [(dict(), 3), (dict(tool_config=TOOL_CONFIG), 2),
                             (dict(tool_config=TOOL_CONFIG, security=SECURITY), 1)]:
        counted = Counts({"max_images": 3})
        native.Agent(MODEL, runtime_config=counted, **arguments)
        assert counted.calls == calls, arguments
    counted = Counts({})
    with pytest.raises(KeyError):
        native.Agent(MODEL, runtime_config=counted, tool_config=Raises())
    assert counted.calls == 1  # the model configuration's, not the tool configuration's


def test_tools_by_name_approvals_and_sharing():
    first, second, other = tool("echo"), tool("echo"), tool("other")
    alone = probe.agent_record(native.Agent(MODEL, tools=[second]))["tools"]["echo"]["native"]
    both = probe.agent_record(native.Agent(MODEL, tools=[first, second]))["tools"]
    assert both["echo"]["native"] == alone != probe.agent_record(native.Agent(MODEL, tools=[first]))["tools"]["echo"]["native"]

    gated = record(tools=[first, other, tool("third")], approval_required_tools=["other", "echo", "other", "absent"])
    assert {name: entry["approval"] for name, entry in gated["tools"].items()} == {
        "echo": True, "other": True, "third": False}
    # Merged and sorted; a name that matches no tool is kept without complaint.
    assert gated["approval_names"] == ["absent", "echo", "other"]
    assert record(tools=[first])["tools"]["echo"]["approval"] is False


def test_subagent_configuration():
    agent = native.Agent(MODEL, name="worker")
    defaults = probe.subagent_record(native.Subagent("helper", agent))
    assert defaults == {
        "name": "helper", "description": None, "agent_name": "worker", "required_tools": [], "optional_tools": [],
        "denied_tools": [], "auto_inherit": True, "inherit_all_when_empty": False, "allow_nested_delegation": False,
        "denied_capabilities": [], "inherit_hooks": False, "inherit_capability_bundles": False}
    flags = dict(description="Does the work.", required_tools=["read"], optional_tools=("grep",), denied_tools=["rm"],
                 auto_inherit=False, inherit_all_when_empty=True, allow_nested_delegation=True, inherit_hooks=True,
                 inherit_capability_bundles=True, denied_capabilities=["cap"])
    configured = probe.subagent_record(native.Subagent("helper", agent, **flags))
    assert configured == {**defaults, **flags, "optional_tools": ["grep"]}
    assert native.Agent(MODEL, subagents=(native.Subagent("a", agent), native.Subagent("b", agent))) is not None


@pytest.mark.parametrize("mode, tools", [
    (None, ["delegate", "subagent_info"]),
    ("blocking", ["delegate", "subagent_info"]),
    ("async", ["cancel_subagent", "delegate", "steer_subagent", "subagent_info", "wait_subagent"]),
    ("blocking_and_async",
     ["cancel_subagent", "delegate", "spawn_delegate", "steer_subagent", "subagent_info", "wait_subagent"]),
])
def test_the_delegation_mode_reaches_the_built_agent(mode, tools):
    helper = native.Subagent("helper", native.Agent(MODEL, name="worker"), description="Does the work.")
    assert sorted(record(subagents=[helper], subagent_delegation_mode=mode)["tools"]) == tools
    assert record(subagent_delegation_mode=mode)["tools"] == {}


def test_an_agent_in_a_cycle_through_its_tool_is_collected():
    box = []

    def callback(context, arguments):
        return box

    agent = native.Agent(MODEL, tools=[tool(callback=callback)])
    box.append(agent)
    gone = weakref.ref(callback)
    del agent, callback, box
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("holding", [
    lambda made: {"tools": [made, made]},
    lambda made: {"toolsets": [native.Toolset("kit", [made])]},
    lambda made: {"tools": [made], "toolsets": [native.Toolset("kit", [made])] * 2},
], ids=["tool listed twice", "toolset", "tool and toolset listed twice"])
def test_an_agent_in_a_cycle_through_what_it_holds_is_collected(holding):
    box = []

    def callback(context, arguments):
        return box

    agent = native.Agent(MODEL, **holding(tool(callback=callback)))
    box.append(agent)
    gone = weakref.ref(callback)
    del agent, callback, box
    gc.collect()
    assert gone() is None


def test_a_tool_shared_by_two_live_agents_is_not_freed():
    box = []

    def callback(context, arguments):
        return box

    shared = tool(callback=callback)
    first, second = native.Agent(MODEL, tools=[shared]), native.Agent(MODEL, tools=[shared])
    assert probe.agent_record(first)["tools"] == probe.agent_record(second)["tools"]
    box.append(first)
    alive = weakref.ref(callback)
    del first, callback, box, shared
    gc.collect()
    assert alive() is not None  # the second agent still holds the tool
    assert probe.agent_record(second)["tools"]["echo"]
    del second
    gc.collect()
    assert alive() is None
