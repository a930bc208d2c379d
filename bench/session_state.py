"""A session's full state carried out and back in, as a ratio measured in one run.

A session of 10,000 messages (a one-turn run's request and response, repeated with their own texts)
is built from an exported state. One round trip is `AgentSession.export_state("full")` and
`Agent.session_from_state` of the dict it gives; it is set beside `json.dumps` and `json.loads` of the
same dict, the least any round trip of that dict through text costs in Python. Median of 10 round
trips of each, after one warm-up; the restored session is checked to export the same state.
"""

import asyncio
import json
import statistics
import time

import quorvantis._native as native

MESSAGES = 10_000
ROUNDS = 10


def grown_state(state, length):
    """`state` with its one request and one response repeated to `length` messages."""
    request, response = state["message_history"][:2]
    history = []
    for i in range(length // 2):
        asked = json.loads(json.dumps(request))
        asked["parts"][0]["content"][0]["text"] = f"question {i}: " + "lorem ipsum " * 4
        answered = json.loads(json.dumps(response))
        answered["parts"][0]["text"] = f"answer {i}: " + "dolor sit " * 5
        history += [asked, answered]
    return {**state, "message_history": history}


def median(operation):
    operation()
    durations = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        operation()
        durations.append(time.perf_counter() - start)
    return statistics.median(durations)


def main():
    agent = native.Agent(native.TestModel())
    seed = agent.new_session()

    async def one_turn():
        await seed.run("go")

    asyncio.run(one_turn())
    session = agent.session_from_state(grown_state(seed.export_state("full"), MESSAGES))
    exported = session.export_state("full")
    assert len(exported["message_history"]) == MESSAGES
    assert agent.session_from_state(exported).export_state("full") == exported

    native_round = median(lambda: agent.session_from_state(session.export_state("full")))
    json_round = median(lambda: json.loads(json.dumps(exported)))
    print(f"export_state('full') + session_from_state of {MESSAGES} messages: {native_round * 1e3:.1f} ms; "
          f"json.dumps + json.loads of the same dict {json_round * 1e3:.1f} ms; ratio {native_round / json_round:.2f}")


if __name__ == "__main__":
    main()
