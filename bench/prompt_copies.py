"""How many times one run copies a 1 MB payload, counted as the allocations of 1 MB or more.

The parent builds a small malloc counter, then runs itself again under it (LD_PRELOAD) for each
case. Each run does the work of `tool_scale.py`'s short run (step 1 calls two PythonTools, step 2
answers "done"); warm-up runs come first, then RUNS runs are counted and the count per run printed.
The payload's own str is built before counting starts.
- 1 MB user prompt: on a native scripted `TestModel` and a `FunctionModel`.
- 1 MB tool result (`echo` returns it): on `TestModel`, and through the OpenAI Responses and Chat
  Completions adapters against a loopback peer (loopback_peer.py). Each is counted twice: in the
  short run, where one request after the result carries it, and in a run where the model calls
  `add` once more first, so two do. Their difference is what each later model call costs; the
  rest is paid once per run.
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


async def count(model_kind, payload, again, base_url):
    import ctypes

    import quorvantis._native as native

    counter = ctypes.CDLL(None)
    counter.prompt_copies_stop.restype = ctypes.c_ulong
    from tool_scale import CALLS, SCHEMA, WIRE, has_tool_return

    loop = asyncio.get_running_loop()
    big = "x" * BIG
    prompt, echoed = (big, "hi") if payload == "prompt" else ("go", big)

    async def add(context, arguments):
        return arguments["a"] + arguments["b"]

    async def echo(context, arguments):
        return echoed

    tools = [native.PythonTool("add", "Adds two integers.", SCHEMA, add, loop),
             native.PythonTool("echo", "Echoes a text.", {"type": "object"}, echo, loop)]
    if model_kind == "function":
        def reply(messages, info):
            return "done" if has_tool_return(messages) else {"tool_calls": CALLS}
        model = native.FunctionModel(reply, loop)
    elif model_kind in WIRE:
        model = getattr(native.ProviderModel, model_kind)(
            "gpt-test", api_key="test-key", base_url=base_url + ("/again/v1" if again else "/v1"))
    else:
        again_call = {"id": "call_again", "name": "add", "arguments": {"a": 2, "b": 3}}
        script = [{"tool_calls": CALLS}] + ([{"tool_calls": [again_call]}] if again else []) + [{"text": "done"}]
        model = native.TestModel(responses=script * (WARMUP + RUNS + 1))
    agent = native.Agent(model, tools=tools)
    for _ in range(WARMUP):
        assert (await agent.run(prompt)).output == "done"
    counter.prompt_copies_start()
    for _ in range(RUNS):
        result = await agent.run(prompt)
    copies = counter.prompt_copies_stop()
    assert result.output == "done"
    return copies / RUNS


CASES = [("prompt", "test", "TestModel"), ("prompt", "function", "FunctionModel"),
         ("result", "test", "TestModel"), ("result", "openai_responses", "OpenAI Responses"),
         ("result", "openai_chat", "OpenAI Chat")]


def main():
    if len(sys.argv) == 5:
        print(asyncio.run(count(sys.argv[1], sys.argv[2], sys.argv[3] == "again", sys.argv[4])))
        return
    from loopback_peer import running_peer

    with tempfile.TemporaryDirectory() as scratch, running_peer() as peer_url:
        source = os.path.join(scratch, "counter.c")
        library = os.path.join(scratch, "counter.so")
        with open(source, "w") as out:
            out.write(COUNTER)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
        env = dict(os.environ, LD_PRELOAD=library)

        def counted(payload, model_kind, again):
            done = subprocess.run([sys.executable, __file__, model_kind, payload, "again" if again else "once", peer_url],
                                  env=env, check=True, capture_output=True, text=True)
            return float(done.stdout)

        for payload, model_kind, label in CASES:
            once = counted(payload, model_kind, False)
            if payload == "prompt":
                print(f"1 MB user prompt, {label}: {once:.1f} allocations of 1 MB or more per run")
                continue
            twice = counted(payload, model_kind, True)
            print(f"1 MB tool result, {label}: {once:.1f} allocations of 1 MB or more per run, "
                  f"{twice - once:.1f} per later model call, {2 * once - twice:.1f} once per run")


if __name__ == "__main__":
    main()
