"""How a run's cost grows with the tool catalogue and with a tool's output, as ratios measured in one run.

The scripted work of every variant: step 1 calls two PythonTools, `add(a=2, b=3)` and `echo(text=...)`,
step 2 answers "done". Each variant is set beside its base, the same run with nothing grown:
- 1,000 tools: the agent holds the two tools and 998 more (each with a description and a small
  object schema, about 200 bytes of JSON), over the same agent with the two alone; once on the native
  scripted `TestModel` and once through a `FunctionModel` whose plain callback sees every request;
- 1 MB tool result: `echo` returns 1 MB of text instead of "hi", on both models, and through the
  OpenAI Responses and Chat Completions adapters (`ProviderModel`) against a loopback peer
  (loopback_peer.py), where the result goes out in the body of the second request.
Variant and base are timed in alternating rounds (ROUND_RUNS runs of each, back to back), so the
machine's speed drifting over the measurement moves both alike; the figures are the medians of all
samples, "ratio" is the variant's median over its base's, "round ratio" the median of the rounds'
own ratios with the lowest and highest beside it. Words given as arguments pick the rows whose
label holds one of them ("Chat", "TestModel"). Every run is checked: its output, the tool
outputs the model saw and its number of model calls.
"""

import asyncio
import os
import statistics
import sys
import time

import quorvantis._native as native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_peer import running_peer  # noqa: E402

TOOLS = 1_000
BIG = 1 << 20
ROUNDS = 15
ROUND_RUNS = 20
WARMUP = 10

# The wire adapters, by their `ProviderModel` factory.
WIRE = {"openai_responses": "OpenAI Responses", "openai_chat": "OpenAI Chat"}

CALLS = [{"id": "call_add", "name": "add", "arguments": {"a": 2, "b": 3}},
         {"id": "call_echo", "name": "echo", "arguments": {"text": "hi"}}]
SCHEMA = {"type": "object", "properties": {"a": {"type": "integer", "description": "first operand"},
                                           "b": {"type": "integer", "description": "second operand"}},
          "required": ["a", "b"]}


def has_tool_return(messages):
    return any(part["kind"] == "tool_return" for message in messages for part in message.get("parts", []))


def tool_outputs(messages):
    return {part["name"]: part["content"] for message in messages for part in message["parts"]
            if part["kind"] == "tool_return"}


class Variant:
    """One agent doing the scripted work, and the check of its runs."""

    def __init__(self, loop, model_kind, tools, echo_text, base_url=None):
        self.echo_text = echo_text
        self.model_calls = 0

        async def add(context, arguments):
            return arguments["a"] + arguments["b"]

        async def echo(context, arguments):
            return echo_text

        async def unused(context, arguments):
            raise AssertionError("never called")

        tool_list = [native.PythonTool("add", "Adds two integers.", SCHEMA, add, loop),
                     native.PythonTool("echo", "Echoes a text.", {"type": "object"}, echo, loop)]
        tool_list += [native.PythonTool(f"tool_{i:04}", f"Tool number {i} of the catalogue, never called here.",
                                        SCHEMA, unused, loop) for i in range(tools - 2)]
        if model_kind == "function":
            def reply(messages, info):
                self.model_calls += 1
                return "done" if has_tool_return(messages) else {"tool_calls": CALLS}
            self.model = native.FunctionModel(reply, loop)
            self.counts_calls = True
        elif model_kind in WIRE:
            self.model = getattr(native.ProviderModel, model_kind)("gpt-test", api_key="test-key",
                                                                   base_url=base_url + "/v1")
            self.counts_calls = False
        else:
            # The script is shared by the model's copies; each run takes two responses from it.
            runs = 2 * (WARMUP + ROUNDS * ROUND_RUNS) + 4
            self.model = native.TestModel(responses=[{"tool_calls": CALLS}, {"text": "done"}] * runs)
            self.counts_calls = False
        self.agent = native.Agent(self.model, tools=tool_list)

    async def run(self):
        self.model_calls = 0
        start = time.perf_counter()
        result = await self.agent.run("go")
        elapsed = time.perf_counter() - start
        outputs = tool_outputs(result.messages)
        assert result.output == "done" and outputs == {"add": 5, "echo": self.echo_text}, result.output
        assert not self.counts_calls or self.model_calls == 2, self.model_calls
        return elapsed


async def compare(variant, base):
    for _ in range(WARMUP):
        await variant.run()
        await base.run()
    grown, small, ratios = [], [], []
    for _ in range(ROUNDS):
        round_grown = [await variant.run() for _ in range(ROUND_RUNS)]
        round_small = [await base.run() for _ in range(ROUND_RUNS)]
        ratios.append(statistics.median(round_grown) / statistics.median(round_small))
        grown += round_grown
        small += round_small
    return statistics.median(grown), statistics.median(small), ratios


async def main(base_url, only):
    loop = asyncio.get_running_loop()
    rows = []
    for model_kind, model_label in [("test", "TestModel"), ("function", "FunctionModel")]:
        base = Variant(loop, model_kind, 2, "hi")
        rows.append((f"{TOOLS:,} tools, {model_label}", Variant(loop, model_kind, TOOLS, "hi"), base))
        rows.append((f"1 MB tool result, {model_label}", Variant(loop, model_kind, 2, "x" * BIG), base))
    for model_kind, model_label in WIRE.items():
        base = Variant(loop, model_kind, 2, "hi", base_url)
        rows.append((f"1 MB tool result, {model_label}", Variant(loop, model_kind, 2, "x" * BIG, base_url), base))
    for label, variant, base in rows:
        if only and not any(word in label for word in only):
            continue
        grown, small, ratios = await compare(variant, base)
        print(f"{label}: per run {grown * 1e3:.3f} ms over {small * 1e3:.3f} ms, ratio {grown / small:.2f}; "
              f"round ratio {statistics.median(ratios):.2f} (lowest {min(ratios):.2f}, highest {max(ratios):.2f})")


if __name__ == "__main__":
    with running_peer() as peer_url:
        asyncio.run(main(peer_url, sys.argv[1:]))
