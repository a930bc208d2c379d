"""Memory of durable runs from Python, measured in one run: growth per 1,000 one-run sessions after
a warm-up, and the peak and the remainder of one session of large tool results.

Part 1: each run is a fresh `AgentRuntime` over a scripted `FunctionModel` that calls one tool and
then answers, with a durable session of its own on one SQLite file (opened again for every run).
After the 500-run warm-up and every 500 runs after it, it prints the process's resident size, the
heap's bytes in use and kept free (glibc `mallinfo2`, over all arenas: live memory against
fragmentation) and the count of objects Python's collector tracks. A steady state grows by about
nothing: the bench fails (exit status 1) past 2 MB of resident size per 1,000 runs.

Part 2, in a fresh interpreter (tests/python/durable_memory_worker.py): one durable session whose
tool returns 1 MB at each of 15 turns; then the runtime, the store and the model are dropped. It
prints the resident size at the start, at its peak and after the drop, and fails past 400 MB at the
peak or 64 MB above the start after.

    python bench/durable_memory.py [runs]        (default 2,500 after the warm-up)
    python bench/durable_memory.py large [turns] (part 2 alone; default 15)
"""

import asyncio
import ctypes
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import quorvantis._native as native

WARM_UP = 500
STEP = 500
SCHEMA = {"type": "object"}
MB = 1 << 20
GROWTH_LIMIT = 2 * MB  # per 1,000 runs
PEAK_LIMIT = 400 * MB
REMAINDER_LIMIT = 64 * MB
WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "durable_memory_worker.py")


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


try:
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Mallinfo2
except (OSError, AttributeError):
    libc = None


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def figures():
    gc.collect()
    heap = libc.mallinfo2() if libc else None
    in_use = heap.uordblks + heap.hblkhd if heap else 0
    free = heap.fordblks if heap else 0
    return rss(), in_use, free, len(gc.get_objects())


def reply(messages, info):
    returned = any(part["kind"] == "tool_return" for message in messages for part in message.get("parts", []))
    if not returned:
        return {"tool_calls": [{"id": "call-1", "name": "look", "arguments": {}}]}
    return "done"


async def look(context, arguments):
    return "ok"


async def one_run_sessions(runs, directory):
    loop = asyncio.get_running_loop()
    path = os.path.join(directory, "durable.db")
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
            size, in_use, free, objects = figures()
            start = start or (size, in_use, objects)
            print(f"{done:>7} {size / 1e6:9.2f} {in_use / 1e6:15.2f} {free / 1e6:13.2f} {objects:>11}", flush=True)
    size, in_use, _, objects = figures()
    per = 1_000 / runs
    growth = (size - start[0]) * per
    print(f"growth per 1,000 runs after the warm-up: rss {growth / 1e6:+.3f} MB, "
          f"heap in use {(in_use - start[1]) * per / 1e6:+.3f} MB, py objects {(objects - start[2]) * per:+.0f}")
    return growth <= GROWTH_LIMIT


def large_results(turns):
    # The session of tests/python/test_durable_memory.py, in an interpreter of its own: the resident
    # size is the session's alone.
    began = time.monotonic()
    done = subprocess.run([sys.executable, WORKER, str(turns)], capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stderr)
        return False
    measured = json.loads(done.stdout.splitlines()[-1])
    start, peak, after = measured["start"], measured["peak"], measured["after"]
    print(f"{turns} turns of a 1 MB tool result in {time.monotonic() - began:.1f} s: {measured['measure']} at the start "
          f"{start / 1e6:.0f} MB, at the peak {peak / 1e6:.0f} MB, after the drop {after / 1e6:.0f} MB")
    return peak <= PEAK_LIMIT and after - start <= REMAINDER_LIMIT


if __name__ == "__main__":
    if sys.argv[1:2] == ["large"]:
        sys.exit(0 if large_results(int(sys.argv[2]) if len(sys.argv) > 2 else 15) else 1)
    with tempfile.TemporaryDirectory() as directory:
        steady = asyncio.run(one_run_sessions(int(sys.argv[1]) if len(sys.argv) > 1 else 2_500, directory))
    sys.exit(0 if steady and large_results(15) else 1)
