"""How many times one run copies a 1 MB user prompt, counted as the allocations of 1 MB or more.

The parent builds a small malloc counter, then runs itself again under it (LD_PRELOAD) for each
model: a native scripted `TestModel` and a `FunctionModel`. Each run does the work of
`tool_scale.py`'s short run (step 1 calls two PythonTools, step 2 answers "done") with a 1 MB prompt;
warm-up runs come first, then RUNS runs are counted and the count per run printed. The prompt's own
str is built before counting starts.
"""

import asyncio
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

BIG = 1 << 20
RUNS = 20
WARMUP = 3

COUNTER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
static void* (*real_malloc)(size_t);
static void* (*real_realloc)(void*, size_t);
static unsigned long big_count;
static int counting;
void prompt_copies_start(void) { big_count = 0; counting = 1; }
unsigned long prompt_copies_stop(void) { counting = 0; return big_count; }
void* malloc(size_t n) {
  if (!real_malloc) real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  if (counting && n >= (1u << 20)) __atomic_add_fetch(&big_count, 1, __ATOMIC_RELAXED);
  return real_malloc(n);
}
void* realloc(void* p, size_t n) {
  if (!real_realloc) real_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  if (counting && n >= (1u << 20)) __atomic_add_fetch(&big_count, 1, __ATOMIC_RELAXED);
  return real_realloc(p, n);
}
"""


async def count(model_kind):
    import ctypes

    import quorvantis._native as native

    counter = ctypes.CDLL(None)
    counter.prompt_copies_stop.restype = ctypes.c_ulong
    from tool_scale import CALLS, SCHEMA, has_tool_return

    loop = asyncio.get_running_loop()
    prompt = "x" * BIG

    async def add(context, arguments):
        return arguments["a"] + arguments["b"]

    async def echo(context, arguments):
        return "hi"

    tools = [native.PythonTool("add", "Adds two integers.", SCHEMA, add, loop),
             native.PythonTool("echo", "Echoes a text.", {"type": "object"}, echo, loop)]
    if model_kind == "function":
        def reply(messages, info):
            return "done" if has_tool_return(messages) else {"tool_calls": CALLS}
        model = native.FunctionModel(reply, loop)
    else:
        model = native.TestModel(responses=[{"tool_calls": CALLS}, {"text": "done"}] * (WARMUP + RUNS + 1))
    agent = native.Agent(model, tools=tools)
    for _ in range(WARMUP):
        assert (await agent.run(prompt)).output == "done"
    counter.prompt_copies_start()
    for _ in range(RUNS):
        result = await agent.run(prompt)
    copies = counter.prompt_copies_stop()
    assert result.output == "done"
    return copies / RUNS


def main():
    if len(sys.argv) == 2:
        print(asyncio.run(count(sys.argv[1])))
        return
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "counter.c")
        library = os.path.join(scratch, "counter.so")
        with open(source, "w") as out:
            out.write(COUNTER)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
        env = dict(os.environ, LD_PRELOAD=library)
        for model_kind, label in [("test", "TestModel"), ("function", "FunctionModel")]:
            done = subprocess.run([sys.executable, __file__, model_kind], env=env, check=True,
                                  capture_output=True, text=True)
            print(f"1 MB user prompt, {label}: {float(done.stdout):.1f} allocations of 1 MB or more per run")


if __name__ == "__main__":
    main()
