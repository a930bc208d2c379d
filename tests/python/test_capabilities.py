"""Capability bundles from Python and run-start hooks written in Python: `_native.CapabilityBundle`
and `_native.PythonCapability`."""

import asyncio
import gc
import inspect
import subprocess
import sys
import textwrap
import weakref

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object", "properties": {"x": {"type": "integer"}}}


def run(coroutine):
    return asyncio.run(coroutine)


def text_model(*texts):
    return native.TestModel(responses=[{"text": text} for text in texts or ["done"]])


async def run_with_hooks(*hooks, model=None):
    bundle = native.CapabilityBundle("bundle", hooks=list(hooks))
    return await probe.run_agent(model or text_model(), "go", capabilities=[bundle])


def failing_hooks(*hooks):
    with pytest.raises(errors.AgentError) as caught:
        run(run_with_hooks(*hooks))
    return str(caught.value)


def test_python_face():
    assert str(inspect.signature(native.PythonCapability)) == "(id, on_run_start, event_loop=None)"
    assert str(inspect.signature(native.CapabilityBundle)) == (
        "(name, instructions=None, tools=None, model_settings=None, request_params=None, output_validators=None, "
        "output_functions=None, hooks=None)")
    assert native.PythonCapability.__doc__ == "Python wrapper around a callback-backed runtime capability hook."
    assert native.CapabilityBundle.__doc__ == "Python wrapper around a static Quorvantis capability bundle."


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: native.PythonCapability(5, print), TypeError, "argument 'id'"),
        (lambda: native.CapabilityBundle("b", instructions="be brief"), TypeError, "argument 'instructions'"),
        (lambda: native.CapabilityBundle("b", tools=[object()]), TypeError,
         "argument 'tools': 'object' object is not an instance of 'PythonTool'"),
        (lambda: native.CapabilityBundle("b", hooks=[print]), TypeError, "argument 'hooks'"),
        (lambda: native.CapabilityBundle("b", output_validators=[1]), TypeError, "argument 'output_validators'"),
        (lambda: native.CapabilityBundle("b", model_settings={"temperature": "hot"}), ValueError,
         "invalid model settings: "),
        (lambda: native.CapabilityBundle(None), TypeError, "argument 'name'"),
    ],
)
def test_constructor_refusals(make, error, text):
    with pytest.raises(error) as caught:
        make()
    assert str(caught.value).startswith(text)


def test_a_hook_returning_none_leaves_the_run_alone():
    seen = []

    def hook(state):
        seen.append(state)

    outcome = run(run_with_hooks(native.PythonCapability("cap", hook)))
    assert outcome["result"]["output"] == "done"
    assert seen[0]["run_id"] == outcome["context"]["run_id"] and seen[0]["status"] == "running"


def test_a_returned_state_replaces_the_run_state():
    seen = []

    def mark(state):
        state["metadata"] = {**state.get("metadata", {}), "tenant": "acme"}
        return state

    async def check(context, value):
        seen.append(context.metadata.get("tenant"))

    async def main():
        validator = native.OutputValidator(check, asyncio.get_running_loop())
        bundle = native.CapabilityBundle("b", hooks=[native.PythonCapability("cap", mark)],
                                         output_validators=[validator])
        return await probe.run_agent(text_model(), "go", capabilities=[bundle])

    run(main())
    assert seen == ["acme"]


def test_hook_failures():
    def missing_field(state):
        return {"run_id": state["run_id"]}

    def raising(state):
        raise KeyError("tenant")

    assert "invalid PythonCapability on_run_start state: " in failing_hooks(native.PythonCapability("cap", missing_field))
    assert failing_hooks(native.PythonCapability("audit", raising)) == (
        "capability error: python capability audit on_run_start failed: KeyError: 'tenant'")


def test_a_coroutine_hook_with_a_loop_is_awaited():
    async def mark(state):
        await asyncio.sleep(0)
        state["metadata"] = {"async": True}
        return state

    seen = []

    async def check(context, value):
        seen.append(context.metadata)

    async def main():
        loop = asyncio.get_running_loop()
        bundle = native.CapabilityBundle("b", hooks=[native.PythonCapability("cap", mark, loop)],
                                         output_validators=[native.OutputValidator(check, loop)])
        return await probe.run_agent(text_model(), "go", capabilities=[bundle])

    run(main())
    assert [metadata["async"] for metadata in seen] == [True]


NO_LOOP_SCRIPT = textwrap.dedent("""
    import asyncio
    import quorvantis._native as native
    from quorvantis import errors
    import _quorvantis_testing as probe

    async def hook(state):
        return None

    async def main():
        for loop in [None, object()]:
            bundle = native.CapabilityBundle("b", hooks=[native.PythonCapability("cap", hook, loop)])
            try:
                await probe.run_agent(native.TestModel(responses=[{"text": "x"}]), "go", capabilities=[bundle])
            except errors.AgentError as error:
                print(error)

    asyncio.run(main())
""")


def test_a_coroutine_hook_without_a_usable_loop_fails_and_is_closed():
    # Under -X dev with warnings as errors, a coroutine left unawaited would be reported on stderr.
    completed = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", NO_LOOP_SCRIPT],
                               capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines() == [
        "capability error: python capability cap on_run_start failed: RuntimeError: async PythonCapability "
        "on_run_start requires creating the agent inside a running asyncio loop",
        "capability error: python capability cap on_run_start failed: AttributeError: 'object' object has no "
        "attribute 'is_running'"]
    assert "never awaited" not in completed.stderr


def test_hooks_run_in_list_order():
    order = []

    def hook(name):
        return native.PythonCapability(name, lambda state: order.append(name))

    run(run_with_hooks(hook("first"), hook("second"), hook("third")))
    assert order == ["first", "second", "third"]


def test_everything_in_a_bundle_reaches_the_run():
    seen = {}

    async def echo(context, arguments):
        seen["tool"] = arguments
        return "echoed"

    async def check(context, value):
        seen["validated"] = value

    def model_reply(messages, info):
        seen.setdefault("settings", info["settings"])
        seen.setdefault("instructions", [part["text"] for message in messages for part in message["parts"]
                                         if part["kind"] == "instruction"])
        if len(messages) == 1:
            return {"tool_calls": [{"id": "c1", "name": "echo", "arguments": {"x": 7}}]}
        return "final"

    async def main():
        loop = asyncio.get_running_loop()
        bundle = native.CapabilityBundle(
            "kit", instructions=["Be brief.", "Cite sources."],
            tools=[native.PythonTool("echo", "Echo.", SCHEMA, echo, loop)],
            model_settings={"temperature": 0.25}, output_validators=[native.OutputValidator(check, loop)])
        return await probe.run_agent(native.FunctionModel(model_reply, loop), "go", capabilities=[bundle])

    outcome = run(main())
    assert outcome["result"]["output"] == "final"
    assert seen["instructions"] == ["Be brief.", "Cite sources."]
    assert seen["settings"]["temperature"] == 0.25
    assert (seen["tool"], seen["validated"]) == ({"x": 7}, "final")


def test_a_bundles_output_functions_reach_the_run():
    async def deliver(context, arguments):
        return {"delivered": arguments}

    async def main():
        function = native.OutputFunction("final", SCHEMA, deliver, asyncio.get_running_loop())
        bundle = native.CapabilityBundle("b", output_functions=[function])
        model = native.TestModel(responses=[
            native.TestModel.tool_call_response([{"id": "c1", "name": "final", "arguments": {"x": 1}}])])
        return await probe.run_agent(model, "go", capabilities=[bundle])

    assert run(main())["result"]["structured_output"] == {"delivered": {"x": 1}}


def test_cancelling_the_run_cancels_a_pending_hook():
    finished = []

    async def main():
        started = asyncio.Event()

        async def forever(state):
            started.set()
            try:
                await asyncio.Event().wait()
            finally:
                finished.append(True)

        future = asyncio.ensure_future(
            run_with_hooks(native.PythonCapability("cap", forever, asyncio.get_running_loop())))
        await asyncio.wait_for(started.wait(), 10)
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        for _ in range(200):
            if finished:
                break
            await asyncio.sleep(0.01)

    run(main())
    assert finished == [True]


# --- memory


class Loop:
    """Stands in for a captured loop; weakly referenceable."""


def test_a_hook_closing_over_its_capability_is_collected():
    def cycle():
        holder = {}

        def hook(state):
            return holder

        loop = Loop()
        holder["capability"] = native.PythonCapability("cap", hook, loop)
        return [weakref.ref(hook), weakref.ref(loop)]

    refs = cycle()
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


def test_bundle_and_agent_gone_release_the_hook():
    refs = []

    async def main():
        loop = asyncio.get_running_loop()

        async def hook(state):
            return None

        def marker(state):
            return None

        kept = Loop()
        bundle = native.CapabilityBundle("b", hooks=[native.PythonCapability("cap", hook, loop),
                                                     native.PythonCapability("marker", marker, kept)])
        await probe.run_agent(text_model(), "go", capabilities=[bundle])
        refs.extend([weakref.ref(hook), weakref.ref(kept)])

    run(main())
    gc.collect()
    native.version()  # releases what runtime threads dropped without the lock
    assert [ref() for ref in refs] == [None, None]
