"""A durable host's resident memory, measured in a fresh interpreter of its own: one durable
session whose tool returns 1 MB at each of TURNS turns, then the runtime, the store and the model
dropped. Prints the sizes at the start, at the peak and after the drop as one line of JSON (bytes),
with what they measure: the resident size, or in a sanitizer build the bytes the program holds.

    durable_memory_worker.py TURNS
"""

import asyncio
import ctypes
import gc
import json
import os
import sys
import tempfile

import quorvantis._native as native

SCHEMA = {"type": "object"}
RESULT = "x" * (1 << 20)


def _sanitizer_heap():
    # A sanitizer's allocator serves every allocation of the process (its runtime is preloaded) and
    # keeps freed blocks and its shadow of them resident on purpose, several times the program's own
    # memory: there the resident size tells nothing of ours, and the bytes in use are the measure.
    try:
        counter = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except AttributeError:
        return None
    counter.restype = ctypes.c_size_t
    return counter


SANITIZER_HEAP = _sanitizer_heap()
MEASURE = "rss" if SANITIZER_HEAP is None else "sanitizer heap in use"


def rss():
    if SANITIZER_HEAP is not None:
        return SANITIZER_HEAP()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reply(messages, info):
    if any(part["kind"] == "tool_return" for part in messages[-1].get("parts", [])):
        return "done"
    return {"tool_calls": [{"id": "call-1", "name": "fetch", "arguments": {}}]}


async def fetch(context, arguments):
    return RESULT


async def large(turns, directory):
    loop = asyncio.get_running_loop()
    path = os.path.join(directory, "durable.db")
    gc.collect()
    start = peak = rss()
    store = native.SqliteSessionStore(path)
    runtime = native.AgentRuntime(native.FunctionModel(reply, loop),
                                  tools=[native.PythonTool("fetch", None, SCHEMA, fetch, loop)],
                                  durable_session_id="session", session_store=store)
    for _ in range(turns):
        result = await runtime.run("go")
        assert result.status == "completed" and result.output == "done", result.status
        del result
        peak = max(peak, rss())
    del runtime, store
    gc.collect()
    return {"measure": MEASURE, "start": start, "peak": peak, "after": rss()}


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        print(json.dumps(asyncio.run(large(int(sys.argv[1]), directory))))
