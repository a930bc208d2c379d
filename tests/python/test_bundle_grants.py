"""The context capabilities first-party bundles give their tools hold on every road that runs an
agent: a plain `Agent.run`, a session, a live stream and the runtime's runs and streams."""

import asyncio

import pytest

import quorvantis._native as native

SCHEMA = {"type": "object"}


async def echo(context, arguments):
    return "echoed"


def scripted(*steps):
    """A scripted model: each step's calls of (name, arguments), then the answer "done"."""
    responses = [native.TestModel.tool_call_response(
        [{"id": f"c{i}_{j}", "name": name, "arguments": arguments} for j, (name, arguments) in enumerate(step)])
        for i, step in enumerate(steps)]
    return native.TestModel(responses=[*responses, {"text": "done"}])


def searchable(loop):
    kit = native.Toolset("kit", [native.PythonTool("echo", "Echo back.", SCHEMA, echo, loop)])
    return native.tool_search_toolset([kit], None)


def tool_returns(result):
    return [part for message in result.messages for part in message.get("parts", [])
            if part["kind"] == "tool_return"]


def answered(*names):
    """The calls were answered in order, none with an error."""

    def check(result):
        returns = tool_returns(result)
        assert [part["name"] for part in returns] == list(names)
        assert [part for part in returns if part.get("is_error")] == []
        return returns

    return check


def tasks_listed(result):
    returns = answered("task_create", "task_list")(result)
    assert "Write the parser" in str(returns[-1]["content"])


def handed_off(result):
    # The handoff replaced the history by one restored request that carries the summary.
    [restored, *_] = result.messages
    assert restored["metadata"]["keep"] == "handoff"
    assert "where we stand" in str(restored["parts"])


# Each bundle with the calls whose answers need the context capability it grants (a task handle, the
# handoff handle, the tool-search handle: a loaded tool runs only after the search recorded it), and
# what shows that they had it.
BUNDLES = {
    "tasks": (lambda loop: native.task_toolset(),
              [[("task_create", {"subject": "Write the parser", "description": "all of it"})],
               [("task_list", {})]], tasks_listed),
    "handoff": (lambda loop: native.context_toolset(), [[("summarize", {"content": "where we stand"})]], handed_off),
    "tool search": (searchable, [[("tool_search", {"query": "echo"})], [("echo", {})]],
                    answered("tool_search", "echo")),
}


async def run_agent(agent):
    return await agent.run("go")


async def run_session(agent):
    return await agent.new_session().run("go")


async def run_agent_stream(agent):
    return await agent.stream("go").result()


def runtime_of(agent_arguments):
    return native.AgentRuntime(**agent_arguments)


ROADS = {
    "Agent.run": lambda arguments: run_agent(native.Agent(**arguments)),
    "AgentSession.run": lambda arguments: run_session(native.Agent(**arguments)),
    "Agent.stream": lambda arguments: run_agent_stream(native.Agent(**arguments)),
    "AgentRuntime.run": lambda arguments: runtime_of(arguments).run("go"),
    "AgentRuntime.stream": lambda arguments: runtime_of(arguments).stream("go").result(),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("bundle", list(BUNDLES))
def test_bundle_tools_have_their_grants_on_every_road(bundle, road):
    build, steps, check = BUNDLES[bundle]

    async def main():
        loop = asyncio.get_running_loop()
        arguments = {"model": scripted(*steps), "toolsets": [build(loop)]}
        return await ROADS[road](arguments)

    result = asyncio.run(main())
    assert result.output == "done"
    check(result)
