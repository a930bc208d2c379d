"""Runs one kind of Python callback that raises, in every way a callback can raise, each case in an
`asyncio.run` of its own, and prints one JSON line per case: what reached the caller out of
`asyncio.run` ("raised") or what the engine made of the exception ("outcome").

    python raising_callbacks.py KIND
"""

import asyncio
import json
import sys

import quorvantis._native as native
import _quorvantis_testing as probe


class Interruption(BaseException):
    """A BaseException that is no Exception, and neither KeyboardInterrupt nor SystemExit."""


EXCEPTIONS = {
    "ValueError": lambda: ValueError("boom"),
    "KeyboardInterrupt": lambda: KeyboardInterrupt("boom"),
    "SystemExit": lambda: SystemExit(3),
    "Interruption": lambda: Interruption("boom"),
}


def raising(make, mode):
    """A callback raising `make()`: from a coroutine at once, from one after a suspension, or plainly."""
    if mode == "plain":
        def callback(*args):
            raise make()
    elif mode == "at once":
        async def callback(*args):
            raise make()
    else:
        async def callback(*args):
            await asyncio.sleep(0)
            raise make()
    return callback


def text_reply(messages, info):
    return {"text": "done"}


def tool_reply(messages, info):
    """Calls the tool, then answers with the last tool return it was given."""
    returns = [part for message in messages for part in message.get("parts", []) if part.get("kind") == "tool_return"]
    if not returns:
        return {"tool_calls": [{"id": "c1", "name": "t", "arguments": {}}]}
    return {"text": json.dumps(returns[-1]["content"])}


async def run_agent(loop, reply, **options):
    agent = native.Agent(native.FunctionModel(reply, loop), **options)
    return (await agent.run("go")).output


async def tool(loop, callback):
    return await run_agent(loop, tool_reply, tools=[native.PythonTool("t", "A tool.", {"type": "object"}, callback, loop)])


async def function_model(loop, callback):
    return await run_agent(loop, callback)


async def capability(loop, callback):
    hook = native.PythonCapability("c", callback, loop)
    return await run_agent(loop, text_reply, capability_bundles=[native.CapabilityBundle("b", hooks=[hook])])


def calling_output(messages, info):
    return {"tool_calls": [{"id": "c1", "name": "final", "arguments": {}}]}


async def output_function(loop, callback):
    function = native.OutputFunction("final", {"type": "object"}, callback, loop)
    return await run_agent(loop, calling_output, output_policy=native.OutputPolicy().with_function(function))


async def output_validator(loop, callback):
    validator = native.OutputValidator(callback, loop)
    return await run_agent(loop, text_reply, output_policy=native.OutputPolicy().with_validator(validator))


async def dynamic_toolset(loop, callback):
    quiet = lambda context: None  # noqa: E731
    toolset = native.dynamic_toolset("docs", callback, callback, quiet, quiet, loop)
    return await run_agent(loop, text_reply, toolsets=[toolset])


async def prepared_toolset(loop, callback):
    inner = native.Toolset("kit", [], [])
    return await run_agent(loop, text_reply, toolsets=[native.prepared_toolset(inner, callback, loop)])


class Store:
    def __init__(self, callback):
        self.load_session = callback


async def session_store(loop, callback):
    store = native.PythonSessionStore(Store(callback), loop)
    return await probe.session_store_call(store, "load_session", {"session_id": "s1"})


class Environment:
    def __init__(self, callback):
        self.stat = callback


async def environment(loop, callback):
    return await probe.python_environment_call(Environment(callback), loop, "stat", {"path": "a"})


PREFLIGHT = {"detected_kind": "png", "raw_bytes": 3, "base64_bytes": 4, "media_type_corrected": False,
             "animated_capable": False, "corrupt": False, "over_base64_budget": False,
             "over_dimension_limit": False, "allowed_by_policy": True}


async def media_uploader(loop, callback):
    return await probe.upload_media(native.MediaUploader(callback, loop), b"\x89PN", "image/png", PREFLIGHT)


KINDS = {scenario.__name__: scenario for scenario in [
    tool, function_model, capability, output_function, output_validator, dynamic_toolset, prepared_toolset,
    session_store, environment, media_uploader,
]}


def run_case(scenario, exception, mode):
    async def main():
        callback = raising(EXCEPTIONS[exception], mode)
        try:
            return await scenario(asyncio.get_running_loop(), callback)
        except Exception as error:
            return f"{type(error).__name__}: {error}"

    try:
        return {"outcome": asyncio.run(main())}
    except SystemExit as stopped:
        return {"raised": f"SystemExit({stopped.code})"}
    except BaseException as error:
        return {"raised": type(error).__name__}


if __name__ == "__main__":
    scenario = KINDS[sys.argv[1]]
    for exception in EXCEPTIONS:
        for mode in ["at once", "after a suspension", "plain"]:
            case = {"exception": exception, "mode": mode, **run_case(scenario, exception, mode)}
            print(json.dumps(case), flush=True)
