"""An MCP toolset declared from a real server's tools/list answer: its calls end as deferred
"mcp_tool_call" records that are enough for the host to execute the call with an MCP client."""

import asyncio
import json
import os
import sys

import pytest

mcp = pytest.importorskip("mcp")
probe = pytest.importorskip("_quorvantis_testing")

from mcp import ClientSession, StdioServerParameters, stdio_client  # noqa: E402

SERVER = os.path.join(os.path.dirname(__file__), "mcp_echo_server.py")
# What the host keeps for itself; the records name the variable but never carry its value.
HOST_ENV = {"ECHO_SUFFIX": "!secret-suffix"}


async def with_session(params, action):
    async with stdio_client(params) as streams:
        async with ClientSession(*streams) as session:
            await session.initialize()
            return await action(session)


async def list_tools():
    params = StdioServerParameters(command=sys.executable, args=[SERVER], env=HOST_ENV)
    return (await with_session(params, lambda s: s.list_tools())).tools


def config_from(tools, prefix=None):
    config = {
        "id": "echo",
        "transport": {"Stdio": {"command": sys.executable, "args": [SERVER], "env": HOST_ENV}},
        "tools": [
            {"name": t.name, "description": t.description, "parameters": t.input_schema} for t in tools
        ],
    }
    if prefix is not None:
        config["tool_prefix"] = prefix
    return config


async def execute_record(record):
    """The host's side: start the server the record names, with the host's own environment."""
    stdio = record["transport"]["Stdio"]
    assert stdio["env"] == sorted(HOST_ENV)  # names only
    params = StdioServerParameters(
        command=stdio["command"], args=stdio.get("args", []), cwd=stdio.get("cwd"), env=HOST_ENV
    )
    result = await with_session(params, lambda s: s.call_tool(record["tool_name"], record["arguments"]))
    return result.structured_content


@pytest.fixture(scope="module")
def server_tools():
    tools = asyncio.run(list_tools())
    assert [t.name for t in tools] == ["shout"]
    return tools


@pytest.mark.parametrize(
    "prefix, wrap, exposed",
    [
        (None, None, "shout"),
        ("gh", None, "gh_shout"),
        (None, {"prefix": "docs"}, "docs_shout"),
        (None, {"rename": {"shout": "yell"}}, "yell"),
    ],
)
def test_round_trip_through_a_real_server(server_tools, prefix, wrap, exposed):
    async def scenario():
        config = config_from(server_tools, prefix)
        returned = await probe.mcp_tool_return(config, "call_7", exposed, {"text": "hi"}, wrap)
        assert returned["tool_call_id"] == "call_7"
        assert returned["name"] == exposed
        assert returned["content"]["kind"] == "call_deferred"
        assert "secret-suffix" not in json.dumps(returned)

        record = returned["metadata"]["deferred"]
        assert returned["metadata"]["control_flow"] == "call_deferred"
        assert record["kind"] == "mcp_tool_call"
        assert record["server_id"] == "echo"
        assert record["tool_name"] == "shout"  # the server's name, whatever the model saw
        assert record["arguments"] == {"text": "hi"}
        assert record["task"] is False

        result = await execute_record(record)
        assert result == {"result": "HI!secret-suffix"}
        resumed = probe.resumed_tool_return("call_7", exposed, result)
        assert resumed["content"] == {"result": "HI!secret-suffix"}
        assert resumed["is_error"] is False
        assert resumed["tool_call_id"] == "call_7"

    asyncio.run(scenario())


def test_bad_config_is_refused_as_a_whole():
    with pytest.raises(ValueError, match=r"^invalid MCP toolset config: missing field `transport`$"):
        probe.mcp_tool_return({"id": "x"}, "c", "t", {})
    with pytest.raises(ValueError, match=r"^MCP toolset id must not be empty$"):
        probe.mcp_tool_return({"id": "  ", "transport": {"Stdio": {"command": "x"}}}, "c", "t", {})
