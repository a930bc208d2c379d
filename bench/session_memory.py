"""Memory of one long FunctionModel session: how its resident size grows with its turns, in one run.

One `AgentSession` over a `FunctionModel` whose plain callback answers "done" takes 2,000 turns, so
its history grows by two messages a turn. The model keeps every request it received (its captured
messages), as a scripted model must; they share their messages with the history, so the session's
memory grows with its turns, not with their square. Printed: the resident size before the session
(after a short warm-up session, so the runtime and the allocator's arenas exist), at turn 1,000 and
at turn 2,000, and "ratio", the growth above that baseline at turn 2,000 over the growth at turn
1,000: 2.0 for a session that grows by the same amount every turn, 4.0 for one that grows with the
square of its turns.
"""

import asyncio
import os

import quorvantis._native as native

TURNS = 2_000
WARM_UP = 50
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def reply(messages, info):
    assert messages[-1]["kind"] == "request"
    return "done"


async def session_turns(loop, turns, marks):
    session = native.Agent(native.FunctionModel(reply, loop)).new_session()
    sizes = {}
    for turn in range(1, turns + 1):
        result = await session.run(f"turn {turn}: " + "lorem ipsum " * 8)
        assert result.output == "done", (turn, result.output)
        if turn in marks:
            sizes[turn] = rss()
    return sizes


def mb(size):
    return f"{size / 2**20:.1f} MB"


async def main():
    loop = asyncio.get_running_loop()
    await session_turns(loop, WARM_UP, ())
    baseline = rss()
    half = TURNS // 2
    sizes = await session_turns(loop, TURNS, (half, TURNS))
    grown_half, grown_whole = sizes[half] - baseline, sizes[TURNS] - baseline
    print(f"FunctionModel session: resident {mb(baseline)} before, {mb(sizes[half])} at turn {half:,}, "
          f"{mb(sizes[TURNS])} at turn {TURNS:,}; ratio {grown_whole / max(grown_half, 1):.2f} "
          f"(growth at turn {TURNS:,} over growth at turn {half:,})")
    print(f"load: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    asyncio.run(main())
