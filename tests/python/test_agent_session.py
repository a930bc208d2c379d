"""Conversations from Python: `_native.AgentSession` from `Agent.new_session` and
`Agent.session_from_state`, one operation at a time, and the per-run options of the stream methods."""

import asyncio
import gc

import pytest

import quorvantis._native as native
from quorvantis import errors

SCHEMA = {"type": "object", "properties": {}}


def run(coroutine):
    return asyncio.run(coroutine)


class Script:
    """A FunctionModel that calls the first tool of `calls` once per prompt, then answers with the
    names of the tools offered to it. While held, a request waits until the script is opened."""

    def __init__(self, loop, calls=()):
        self.calls = list(calls)
        self.requests = []
        self.waiting = asyncio.Event()
        self.gate = None

        async def reply(messages, info):
            self.requests.append((messages, info))
            if self.gate is not None:
                self.waiting.set()
                await self.gate.wait()
            answered = any(p["kind"] == "tool_return" for p in messages[-1].get("parts", []))
            if self.calls and not answered:
                return {"tool_calls": [{"id": f"c{len(self.requests)}", "name": self.calls[0]}]}
            return ",".join(sorted(tool["name"] for tool in info["params"].get("tools", [])))

        self.model = native.FunctionModel(reply, loop)

    def hold(self):
        self.gate = asyncio.Event()
        self.waiting.clear()

    async def held(self):
        await asyncio.wait_for(self.waiting.wait(), 10)

    def open(self):
        self.gate.set()
        self.gate = None


def tool(loop, name, seen, mark=None):
    async def callback(context, arguments):
        seen.append((mark or name, context.environment.id if context.environment else None,
                     context.raw_context.get("metadata", {})))
        return mark or name

    return native.PythonTool(name, f"The {name} tool.", SCHEMA, callback, loop)


def user_prompts(messages):
    """The prompts of the conversation, without the context the run adds to each request."""
    return [p["content"][0]["text"] for m in messages for p in m.get("parts", [])
            if p["kind"] == "user_prompt" and "quorvantis_context_origin" not in p.get("metadata", {})]


def instructions(messages):
    return [p["text"] for p in messages[-1]["parts"] if p["kind"] == "instruction"]


def test_python_face():
    assert native.AgentSession.__doc__ == "Python wrapper around a stateful Quorvantis agent session."
    with pytest.raises(TypeError):
        native.AgentSession()
    assert native.AgentSession.run.__text_signature__ == "($self, prompt)"
    assert native.AgentSession.stream.__text_signature__ == native.Agent.stream.__text_signature__
    assert native.Agent.new_session.__text_signature__ == "($self, environment=None)"
    assert native.Agent.session_from_state.__text_signature__ == "($self, state, environment=None)"


def test_a_session_keeps_its_history_and_two_sessions_share_none():
    async def main():
        script = Script(asyncio.get_running_loop())
        agent = native.Agent(script.model)
        first, second = agent.new_session(), agent.new_session()
        await first.run("one")
        await first.stream("two").join()
        await first.run("three")
        await second.run("other")
        fourth = first.stream("four")
        await fourth.join()
        restored = agent.session_from_state(await fourth.recoverable_state())
        await restored.run("five")
        return [user_prompts(messages) for messages, _ in script.requests]

    assert run(main()) == [["one"], ["one", "two"], ["one", "two", "three"], ["other"],
                           ["one", "two", "three", "four"], ["one", "two", "three", "four", "five"]]


def test_run_failures_reach_the_awaitables_as_the_package_errors():
    async def main():
        def broken(messages, info):
            raise RuntimeError("no model")

        session = native.Agent(native.FunctionModel(broken, asyncio.get_running_loop())).new_session()
        failures = []
        for awaitable in [lambda: session.run("go"), lambda: session.stream("go").result(),
                          lambda: session.stream("go").join()]:
            with pytest.raises(errors.ModelError) as caught:
                await awaitable()
            failures.append(str(caught.value))
        return failures

    failures = run(main())
    assert failures == ["transport failed: RuntimeError: no model"] * 3


def test_session_from_state_refuses_what_is_no_state():
    agent = native.Agent(native.TestModel())
    with pytest.raises(ValueError, match="^invalid session state: "):
        agent.session_from_state(None)
    with pytest.raises(TypeError):
        agent.session_from_state({1, 2})


def refusals(session):
    texts = []
    for call in [lambda: session.run("again"), lambda: session.stream("again")]:
        with pytest.raises(RuntimeError) as caught:
            call()
        texts.append(str(caught.value))
    return texts


async def run_when_free(session, prompt, timeout=10.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        try:
            future = session.run(prompt)
        except RuntimeError:
            assert asyncio.get_running_loop().time() < deadline, "the session stayed busy"
            await asyncio.sleep(0.01)
            continue
        return await future


@pytest.mark.parametrize("release", ["run completes", "run cancelled", "stream joined", "stream resulted",
                                     "stream detached", "stream dropped"])
def test_a_session_is_busy_until_its_operation_is_over(release):
    async def main():
        script = Script(asyncio.get_running_loop())
        session = native.Agent(script.model).new_session()
        script.hold()
        held = session.run("held") if release.startswith("run") else session.stream("held")
        await script.held()
        refused = refusals(session)
        if release == "run cancelled":
            held.cancel()
        elif release == "stream detached":
            held.detach()
        elif release == "stream dropped":
            del held
            gc.collect()
        script.open()
        if release == "run completes":
            await held
        elif release in ("stream joined", "stream resulted"):
            await (held.join() if release == "stream joined" else held.result())
        answer = await run_when_free(session, "next")
        return refused, answer.output

    refused, answer = run(main())
    assert refused == ["session is busy"] * 2
    assert answer == ""


def test_a_detached_session_stream_frees_the_session_at_its_end_with_its_outcome_recorded():
    async def main():
        script = Script(asyncio.get_running_loop())
        session = native.Agent(script.model).new_session()
        script.hold()
        stream = session.stream("detached")
        await script.held()
        stream.detach()
        # Neither a refused finish nor a second detach gives the session back before the run's end.
        with pytest.raises(errors.StreamError):
            await stream.join()
        stream.detach()
        busy = refusals(session)
        script.open()
        await run_when_free(session, "after")
        return busy, user_prompts(script.requests[-1][0])

    busy, prompts = run(main())
    assert busy == ["session is busy"] * 2
    assert prompts[:1] == ["detached"] and prompts[-1] == "after"


def test_a_stream_refused_by_the_held_session_leaves_it_idle():
    """An environment export holds the session, not its lease: a stream then takes the lease, finds
    the session held and gives the lease back."""
    async def main():
        exporting, release = asyncio.Event(), asyncio.Event()

        class Slow:
            async def export_state(self):
                exporting.set()
                await release.wait()
                return {"provider_id": "slow"}

        loop = asyncio.get_running_loop()
        session = native.Agent(native.TestModel()).new_session(
            environment=native.EnvironmentProvider.python_provider(Slow(), loop, "slow"))
        export = session.export_environment_state()
        await asyncio.wait_for(exporting.wait(), 10)
        with pytest.raises(RuntimeError) as caught:
            session.stream("go")
        queued = session.run("queued")  # the lease is free again; the run waits for the session
        release.set()
        return str(caught.value), (await export)["provider_id"], (await queued).output

    assert run(main()) == ("session is busy", "slow", "ok")


@pytest.mark.parametrize(
    "options, error, text",
    [({"environment": 5}, ValueError, "environment must be an EnvironmentProvider"),
     ({"model_settings": {"temperature": "hot"}}, ValueError, "invalid model settings: "),
     ({"output_schema": {"type": "object"}, "output_policy": {"mode": "tool"}}, ValueError,
      "pass output_schema or output_policy, not both"),
     ({"output_schema": 5, "security": 5}, ValueError, "output schema must be a mapping, got "),
     ({"trace_metadata": [1]}, ValueError, "metadata must be a JSON object"),
     ({"replace_tools": None}, TypeError, "'NoneType' object is not an instance of 'bool'"),
     ({"instructions": "one"}, TypeError, "Can't extract `str` to `Vec`"),
     ({"tools": [5]}, TypeError, "'int' object is not an instance of 'PythonTool'"),
     ({"toolsets": "x"}, TypeError, "Can't extract `str` to `Vec`")])
def test_a_stream_that_fails_at_the_call_leaves_the_session_idle(options, error, text):
    async def main():
        session = native.Agent(native.TestModel()).new_session()
        with pytest.raises(error) as caught:
            session.stream("go", **options)
        with pytest.raises(error) as caught_on_agent:
            native.Agent(native.TestModel()).stream("go", **options)
        return caught.value, caught_on_agent.value, await session.run("again")

    raised, raised_on_agent, answer = run(main())
    for exception in [raised, raised_on_agent]:
        assert str(exception).startswith(text)
    assert answer.output == "ok"


def test_per_run_options_last_one_run():
    async def main():
        loop = asyncio.get_running_loop()
        seen = []
        script = Script(loop, calls=["twin"])
        agent = native.Agent(script.model, tools=[tool(loop, "own", seen)], instructions=["base"])
        session = agent.new_session()
        twins = [tool(loop, "twin", seen, mark="first twin"), tool(loop, "twin", seen, mark="second twin")]
        script.hold()
        stream = session.stream("go", instructions=["extra"], tools=twins, trace_metadata={"k": 1, "t": 1},
                                context_metadata={"k": 2, "c": 2})
        await script.held()
        live = (await stream.recoverable_state())["metadata"]
        script.open()
        offered_with_extra_tools = (await stream.result()).output
        script.calls = []
        replaced = (await session.stream("go", tools=[twins[0]], replace_tools=True).result()).output
        nothing = (await session.stream("go", replace_tools=True).result()).output
        empty = (await session.stream("go", tools=[]).result()).output
        plain = await session.run("go")
        given = [instructions(messages) for messages, _ in script.requests]
        return live, seen, offered_with_extra_tools, replaced, nothing, empty, plain.output, given

    live, seen, extra, replaced, nothing, empty, plain, given = run(main())
    assert {key: live.get(key) for key in ["k", "t", "c"]} == {"k": 1, "t": 1, "c": 2}
    assert [mark for mark, _, _ in seen] == ["second twin"]
    assert (extra, replaced, nothing, empty, plain) == ("own,twin", "twin", "", "own", "own")
    assert given[0] == ["base", "extra"] and given[-1] == ["base"]
    assert seen[0][2].get("k") == 1


def test_a_stream_environment_of_an_agent_is_for_that_stream_and_of_a_session_stays():
    async def main():
        loop = asyncio.get_running_loop()
        seen = []
        script = Script(loop, calls=["look"])
        own = native.EnvironmentProvider.virtual_provider("own")
        given = native.EnvironmentProvider.virtual_provider("given")
        agent = native.Agent(script.model, tools=[tool(loop, "look", seen)], environment=own)
        await agent.stream("go", environment=given).result()
        await agent.stream("go").result()
        session = agent.new_session()
        await session.stream("go", environment=given).result()
        await session.run("go")
        other = agent.new_session(environment=given)
        await other.run("go")
        return [environment for _, environment, _ in seen]

    assert run(main()) == ["given", "own", "given", "given", "given"]
