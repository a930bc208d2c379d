"""End-to-end figure of a FunctionModel request, as a ratio measured in one run.

1,000 sequential requests over a 50-message history with a plain callback, per request, beside
`json.loads(json.dumps(history))` of the same history: the history crosses into Python once per
request, so the round trip of its JSON is the floor. Needs the test-only probe module
`_quorvantis_testing` of a developer build (its `model_request` probe sends one request).
"""

import asyncio
import json
import time

import quorvantis._native as native

try:
    import _quorvantis_testing as probe
except ImportError:
    probe = None

REQUESTS = 1_000
REPEAT = 3


def history(length=50):
    messages = []
    for i in range(length // 2):
        messages.append({"kind": "request", "parts": [
            {"kind": "user_prompt", "content": [{"kind": "text", "text": f"question {i}: " + "lorem ipsum " * 8}]}]})
        messages.append({"kind": "response", "parts": [{"kind": "text", "text": f"answer {i}: " + "dolor sit " * 10}]})
    return messages


async def per_request(messages):
    model = native.FunctionModel(lambda messages, info: "ok", asyncio.get_running_loop())
    await probe.model_request(model, messages)  # starts the runtime and the blocking pool
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(REQUESTS):
            await probe.model_request(model, messages)
        best = min(best, time.perf_counter() - start)
    return best / REQUESTS


def json_round_trip(messages):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(REQUESTS):
            json.loads(json.dumps(messages))
        best = min(best, time.perf_counter() - start)
    return best / REQUESTS


def main():
    if probe is None:
        print("skipped: needs the test-only probe module _quorvantis_testing")
        return
    messages = history()
    request = asyncio.run(per_request(messages))
    round_trip = json_round_trip(messages)
    print(f"FunctionModel request, 50 messages:   {request * 1e6:9.1f} us")
    print(f"json.loads(json.dumps(history)):      {round_trip * 1e6:9.1f} us   ratio {request / round_trip:5.2f}x")


if __name__ == "__main__":
    main()
