"""Memory of durable runs from Python: growth per 1,000 runs after a warm-up, measured in one run.

Each run is a fresh `AgentRuntime` over a scripted `FunctionModel` that calls one tool and then
answers, with a durable session of its own on one SQLite file (opened again for every run). After
every 1,000 runs it prints the process's resident size, the heap's bytes in use and kept free
(glibc `mallinfo2`, over all arenas: live memory against fragmentation) and the count of objects
Python's collector tracks. A steady state grows by about nothing per 1,000 runs once warm.

    python bench/durable_memory.py [runs]      (default 4,000 after a 1,000-run warm-up)
"""

import asyncio
import ctypes
import gc
import os
import sys
import tempfile

import quorvantis._native as native

WARM_UP = 1_000
STEP = 1_000
SCHEMA = {"type": "object"}


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


try:
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Mallinfo2
except (OSError, AttributeError):
    libc = None


def figures():
    gc.collect()
    with open("/proc/self/statm") as statm:
        rss = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    heap = libc.mallinfo2() if libc else None
    in_use = heap.uordblks + heap.hblkhd if heap else 0
    free = heap.fordblks if heap else 0
    return rss, in_use, free, len(gc.get_objects())


def reply(messages, info):
    returned = any(part["kind"] == "tool_return" for message in messages for part in message.get("parts", []))
    if not returned:
        return {"tool_calls": [{"id": "call-1", "name": "look", "arguments": {}}]}
    return "done"


async def look(context, arguments):
    return "ok"


async def main(runs):
    loop = asyncio.get_running_loop()
    path = os.path.join(tempfile.mkdtemp(), "durable.db")
    print(f"{'runs':>7} {'rss MB':>9} {'heap in use MB':>15} {'heap free MB':>13} {'py objects':>11}")
    start = None
    for index in range(WARM_UP + runs):
        runtime = native.AgentRuntime(native.FunctionModel(reply, loop),
                                      tools=[native.PythonTool("look", None, SCHEMA, look, loop)],
                                      durable_session_id=f"session-{index}",
                                      session_store=native.SqliteSessionStore(path))
        result = await runtime.run("go")
        assert result.status == "completed" and result.output == "done", result.status
        del runtime, result
        done = index + 1
        if done >= WARM_UP and (done - WARM_UP) % STEP == 0:
            rss, in_use, free, objects = figures()
            start = start or (rss, in_use, objects)
            print(f"{done:>7} {rss / 1e6:9.2f} {in_use / 1e6:15.2f} {free / 1e6:13.2f} {objects:>11}", flush=True)
    rss, in_use, _, objects = figures()
    per = STEP / runs
    print(f"growth per 1,000 runs after the warm-up: rss {(rss - start[0]) * per / 1e6:+.3f} MB, "
          f"heap in use {(in_use - start[1]) * per / 1e6:+.3f} MB, py objects {(objects - start[2]) * per:+.0f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 4_000))
