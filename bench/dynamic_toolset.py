"""End-to-end figure of a dynamic toolset's per-step overhead, as ratios measured in one run.

Each preparation of a dynamic toolset snapshots the run's context, exports the run's environment,
calls the Python callback under the interpreter lock and prepares the toolset it returns; a static
`Toolset` is only prepared. The per-step time of each is the time a run of STEPS more tool-call steps
takes beyond a run of one step, over a history of 10, 1,000 and 10,000 earlier messages and an
in-memory environment of 10 and 1,000 files. The ratio to the static toolset must not grow with the
history (the snapshot shares it); with the files it grows, since every preparation exports them.
Needs the test-only probe module `_quorvantis_testing` of a developer build.
"""

import asyncio
import time

import quorvantis._native as native

try:
    import _quorvantis_testing as probe
except ImportError:
    probe = None

STEPS = 200
REPEATS = 3
HISTORIES = (10, 1_000, 10_000)
FILE_COUNTS = (10, 1_000)


def history(count):
    messages = []
    for i in range(count):
        if i % 2 == 0:
            messages.append({"kind": "request", "parts": [{"kind": "user_prompt",
                                                            "content": [{"kind": "text", "text": f"question {i}"}]}]})
        else:
            messages.append({"kind": "response", "parts": [{"kind": "text", "text": f"answer {i}"}]})
    return messages


def script(steps):
    calls = [native.TestModel.tool_call_response([{"id": f"c{i}", "name": "noop", "arguments": {}}])
             for i in range(steps)]
    return native.TestModel(responses=[*calls, {"text": "done"}])


async def run_time(toolset, steps, messages, environment):
    started = time.perf_counter()
    await probe.run_agent(script(steps), "go", toolsets=[toolset], history=messages, environment=environment)
    return time.perf_counter() - started


async def per_step(toolset, messages, environment):
    """The best of REPEATS of (time of 1 + STEPS steps - time of 1 step) / STEPS."""
    best = float("inf")
    for _ in range(REPEATS):
        short = await run_time(toolset, 1, messages, environment)
        long = await run_time(toolset, 1 + STEPS, messages, environment)
        best = min(best, (long - short) / STEPS)
    return best


async def measure():
    loop = asyncio.get_running_loop()

    async def noop(context, arguments):
        return None

    static = native.Toolset("kit", [native.PythonTool("noop", None, {"type": "object"}, noop, loop)])
    dynamic = native.dynamic_toolset("kit", lambda context: static, lambda context: static, lambda context: None,
                                     lambda context: None, loop)
    rows = []
    for files in FILE_COUNTS:
        environment = {"virtual": "bench", "files": {f"/data/f{i}.txt": f"file {i}" for i in range(files)}}
        for count in HISTORIES:
            messages = history(count)
            static_step = await per_step(static, messages, environment)
            dynamic_step = await per_step(dynamic, messages, environment)
            rows.append((count, files, static_step, dynamic_step))
    return rows


def main():
    if probe is None:
        print("skipped: needs the test-only probe module _quorvantis_testing")
        return
    asyncio.run(measure())  # starts the runtime
    for count, files, static_step, dynamic_step in asyncio.run(measure()):
        print(f"history {count:>6}, files {files:>5}: static step {static_step * 1e6:8.1f} us, "
              f"dynamic step {dynamic_step * 1e6:8.1f} us, ratio {dynamic_step / static_step:5.2f}")


if __name__ == "__main__":
    main()
