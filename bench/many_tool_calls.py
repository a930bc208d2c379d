"""Many tool calls in one model response, through `Agent.run`, as a ratio measured in one run.

A FunctionModel answers the prompt with one response calling a trivial async PythonTool 10,000
times (calls to one tool run one after another), then "done" once the returns are in; the same run
with 100 calls is the base. Each run's time is that of `Agent.run`. "ratio" is the larger run's
time over the smaller's: 100 when a call costs the same however many calls came before it in the
response; "per call" is that ratio per call (1 when linear). Every run is checked: its output and
the number of returns the model saw.
"""

import asyncio
import time

import quorvantis._native as native

CALLS = 10_000
BASE_CALLS = 100


async def trivial(context, arguments):
    return None


def returns_in(messages):
    return sum(part["kind"] == "tool_return" for message in messages for part in message.get("parts", []))


async def run_seconds(calls):
    loop = asyncio.get_running_loop()
    response = {"tool_calls": [{"id": f"call_{i}", "name": "trivial", "arguments": {"item": i}} for i in range(calls)]}
    seen = []

    def reply(messages, info):
        answered = returns_in(messages)
        if answered:
            seen.append(answered)
            return "done"
        return response

    tool = native.PythonTool("trivial", None, {"type": "object"}, trivial, loop)
    agent = native.Agent(native.FunctionModel(reply, loop), tools=[tool])
    start = time.perf_counter()
    result = await agent.run("work through the list")
    seconds = time.perf_counter() - start
    assert result.output == "done" and seen == [calls], (result.output, seen)
    return seconds


async def measure():
    await run_seconds(BASE_CALLS)  # starts the runtime
    small = await run_seconds(BASE_CALLS)
    large = await run_seconds(CALLS)
    ratio = large / small
    print(f"{CALLS} calls in one response: {large:.3f} s ({large / CALLS * 1e6:.0f} us per call); "
          f"{BASE_CALLS} calls: {small:.4f} s ({small / BASE_CALLS * 1e6:.0f} us per call); "
          f"ratio {ratio:.1f}, per call {ratio * BASE_CALLS / CALLS:.2f}")


def main():
    asyncio.run(measure())


if __name__ == "__main__":
    main()
