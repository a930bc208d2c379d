"""End-to-end figure of a Python tool call, as a ratio measured in one run.

One scripted run calls a trivial async PythonTool and a trivial native tool in turn, 500 times each,
one call per model response; the per-call time of each is the mean of the durations the run records
in its tool returns. A Python call crosses into the event loop and back, woken by a done-callback:
nothing polls, so no 10 ms tick shows. Needs the test-only probe module `_quorvantis_testing`
of a developer build (its `run_agent` probe runs the agent).
"""

import asyncio
import statistics

import quorvantis._native as native

try:
    import _quorvantis_testing as probe
except ImportError:
    probe = None

CALLS = 500


def script():
    responses = []
    for i in range(CALLS):
        for name in ("python_tool", "native_tool"):
            responses.append(native.TestModel.tool_call_response([{"id": f"{name}-{i}", "name": name, "arguments": {}}]))
    responses.append({"text": "done"})
    return native.TestModel(responses=responses)


async def per_call():
    async def trivial(context, arguments):
        return None

    tool = native.PythonTool("python_tool", None, {"type": "object"}, trivial, asyncio.get_running_loop())
    outcome = await probe.run_agent(script(), "go", [tool], native_tools=["native_tool"])
    durations = {"python_tool": [], "native_tool": []}
    for record in outcome["records"]:
        event = record["event"]
        if event["kind"] == "tool_return":
            returned = event["tool_return"]
            durations[returned["name"]].append(returned["metadata"]["duration_seconds"])
    return {name: statistics.mean(values) for name, values in durations.items()}


def main():
    if probe is None:
        print("skipped: needs the test-only probe module _quorvantis_testing")
        return
    asyncio.run(per_call())  # starts the runtime
    times = asyncio.run(per_call())
    python, native_time = times["python_tool"], times["native_tool"]
    print(f"python tool call: {python * 1e6:.1f} us; native tool call: {native_time * 1e6:.1f} us; "
          f"ratio {python / native_time:.1f}")


if __name__ == "__main__":
    main()
