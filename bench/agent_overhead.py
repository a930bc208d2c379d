"""The agent's own overhead per run through Python, as ratios measured in one run.

A scripted 2-step, 2-tool run through `Agent.run`: a stateless FunctionModel callback that answers
"done" once a tool return is in the conversation and otherwise calls `add(a=2, b=3)` and
`echo(text="hi")`, both PythonTools. Two variants: a plain callback (PythonTool takes only coroutine
functions, so its tools are the plain functions behind a bare `async def`), and an `async def`
callback with `async def` tools that yield to the loop once. Every run is checked ("done", tool
outputs 5 and "hi", two model calls). A run is timed sequentially (median of 1,000 runs after
warm-up; CPU time of the whole process per run beside it) and as 100 runs gathered (a batch's wall
and CPU time / 100, the median of 10 batches after the sequential rounds).

Each is set beside its floor, computed from parts measured in the same process: the same run of the
same agent with a native model and native tools in place of the Python ones, timed on the runtime
(the engine's turns); the conversions the Python path cannot do without in one run (each request's
messages and info to Python and the reply back, each tool call's context object and arguments and
its result back, the `RunResult` and the read of its `output` and `messages`), made by the same
functions; and one thread round trip (a native awaitable that does nothing, `sleep_echo`) for each
crossing that cannot be batched: the run itself, each tool call's coroutine (tools that declare no
dependencies run one after another, so each call crosses on its own), and in the async variant
each model step's coroutine. The sequential runs and the floor's parts are
measured interleaved, in 20 rounds of 50 runs, 50 engine runs, 50 conversion sets and 50 round trips
each, so that the machine's speed drifting over the measurement moves both sides of the ratio
alike. The sequential figures and the floor's parts printed are the medians over all rounds'
samples (the conversions: the median of the rounds' medians), and "ratio" is the run over its floor
from those; "round ratio" is the median of the rounds' own ratios (each from that round's medians)
with the lowest and highest beside it. For the gathered runs the ratio is the CPU per run over the
sequential CPU per run. The in-process Python function doing the same scripted work (the model
logic twice on dict messages, both tools, the same checks) is printed beside it too.

Then the same run (plain callback) on `AgentRuntime`s, each run on a runtime of its own built before the
timing: durable over a `SqliteSessionStore` in memory and on a file and over a `PythonSessionStore` whose
dict-backed methods are plain or `async def`, each as a ratio to the run on a runtime without a store (median of
200 runs after warm-up).

Then the read of `RunResult.messages` over a 10k-message history, beside `json.loads` of the same
JSON text. Needs the test-only probe module `_quorvantis_testing` of a developer build (its
`run_result` and `scripted_engine_runs` probes).
"""

import asyncio
import json
import os
import statistics
import tempfile
import time

import quorvantis._native as native

try:
    import _quorvantis_testing as probe
except ImportError:
    probe = None

RUNS = 1_000
WARMUP = 100
ROUNDS = 20
ROUND_RUNS = RUNS // ROUNDS
BATCH = 100
BATCHES = 10
HISTORY = 10_000
READS = 20
DURABLE_RUNS = 200
DURABLE_WARMUP = 20

CALLS = [{"id": "call_add", "name": "add", "arguments": {"a": 2, "b": 3}},
         {"id": "call_echo", "name": "echo", "arguments": {"text": "hi"}}]
PROMPT = [{"kind": "request", "parts": [{"kind": "user_prompt", "content": [{"kind": "text", "text": "go"}]}]}]


def has_tool_return(messages):
    return any(part["kind"] == "tool_return" for message in messages for part in message.get("parts", []))


def reply(messages):
    return "done" if has_tool_return(messages) else {"tool_calls": CALLS}


def add(arguments):
    return arguments["a"] + arguments["b"]


def echo(arguments):
    return arguments["text"]


TOOLS = {"add": add, "echo": echo}


def tool_outputs(messages):
    return {part["name"]: part["content"] for message in messages for part in message["parts"]
            if part["kind"] == "tool_return"}


def check(output, outputs, model_calls):
    assert output == "done" and outputs == {"add": 5, "echo": "hi"} and model_calls == 2, (output, outputs, model_calls)


class Variant:
    """One variant's agent and its in-process Python counterpart."""

    def __init__(self, asynchronous, loop):
        self.asynchronous = asynchronous
        self.model_calls = 0

        def plain_callback(messages, info):
            self.model_calls += 1
            return reply(messages)

        async def async_callback(messages, info):
            self.model_calls += 1
            return reply(messages)

        def plain_tool(function):
            async def call(context, arguments):
                return function(arguments)
            return call

        def async_tool(function):
            async def call(context, arguments):
                await asyncio.sleep(0)
                return function(arguments)
            return call

        async def async_reply(messages):
            return reply(messages)

        wrap = async_tool if asynchronous else plain_tool
        # The async baseline awaits the same model logic and the very tool coroutines the agent runs.
        self.async_reply = async_reply
        self.tool_callbacks = {name: wrap(function) for name, function in TOOLS.items()}
        self.tools = [native.PythonTool(name, None, {"type": "object"}, callback, loop)
                      for name, callback in self.tool_callbacks.items()]
        self.model = native.FunctionModel(async_callback if asynchronous else plain_callback, loop)
        self.agent = native.Agent(self.model, tools=self.tools)

    async def checked_run(self, runner):
        self.model_calls = 0
        result = await runner.run("go")
        check(result.output, tool_outputs(result.messages), self.model_calls)

    async def run_agent(self):
        await self.checked_run(self.agent)

    def python_work(self):
        """The same scripted work as one plain Python call: two model steps and both tools."""
        messages, model_calls = list(PROMPT), 0
        while True:
            answer = reply(messages)
            model_calls += 1
            if answer == "done":
                break
            returns = [{"kind": "tool_return", "tool_call_id": call["id"], "name": call["name"],
                        "content": TOOLS[call["name"]](call["arguments"])} for call in answer["tool_calls"]]
            messages.append({"kind": "response", "parts": [{"kind": "tool_call", **call} for call in answer["tool_calls"]]})
            messages.append({"kind": "request", "parts": returns})
        check(answer, tool_outputs(messages), model_calls)

    async def async_python_work(self):
        messages, model_calls = list(PROMPT), 0
        while True:
            answer = await self.async_reply(messages)
            model_calls += 1
            if answer == "done":
                break
            returns = []
            for call in answer["tool_calls"]:
                content = await self.tool_callbacks[call["name"]](None, call["arguments"])
                returns.append({"kind": "tool_return", "tool_call_id": call["id"], "name": call["name"],
                                "content": content})
            messages.append({"kind": "response", "parts": [{"kind": "tool_call", **call} for call in answer["tool_calls"]]})
            messages.append({"kind": "request", "parts": returns})
        check(answer, tool_outputs(messages), model_calls)

    async def baseline(self):
        if self.asynchronous:
            await self.async_python_work()
        else:
            self.python_work()


async def timed(run, count):
    """The durations of `count` runs one after another."""
    durations = []
    for _ in range(count):
        start = time.perf_counter()
        await run()
        durations.append(time.perf_counter() - start)
    return durations


async def sequential(run):
    """The median wall time of a run and the process's CPU time per run, over RUNS runs."""
    for _ in range(WARMUP):
        await run()
    cpu = time.process_time()
    durations = await timed(run, RUNS)
    return statistics.median(durations), (time.process_time() - cpu) / RUNS


async def sequential_median(run):
    return (await sequential(run))[0]


async def gathered(run):
    """Wall and CPU time per run of BATCH runs gathered."""
    await asyncio.gather(*(run() for _ in range(BATCH)))
    cpu = time.process_time()
    start = time.perf_counter()
    await asyncio.gather(*(run() for _ in range(BATCH)))
    return (time.perf_counter() - start) / BATCH, (time.process_time() - cpu) / BATCH


async def gathered_agent_runs(variant):
    # Runs of one agent share its callback's counter: each run is checked on its own, the model
    # calls over the whole batch.
    async def one():
        result = await variant.agent.run("go")
        assert result.output == "done" and tool_outputs(result.messages) == {"add": 5, "echo": "hi"}

    async def batch():
        variant.model_calls = 0
        await asyncio.gather(*(one() for _ in range(BATCH)))
        assert variant.model_calls == 2 * BATCH, variant.model_calls

    async def timed_batch():
        cpu = time.process_time()
        start = time.perf_counter()
        await batch()
        return (time.perf_counter() - start) / BATCH, (time.process_time() - cpu) / BATCH

    await batch()
    # One batch is a tenth of a second, which the machine's drift moves by a third either way.
    walls, cpus = zip(*[await timed_batch() for _ in range(BATCHES)])
    return statistics.median(walls), statistics.median(cpus)


async def hop():
    """A native awaitable that does nothing: one hop to a worker and back."""
    await native.sleep_echo(None)


async def interleaved(variant, crossings):
    """The sequential run and its floor's parts, measured in alternating rounds.

    Each round times ROUND_RUNS runs, ROUND_RUNS engine runs with their conversions and ROUND_RUNS
    round trips back to back, so drift of the machine's speed between rounds reaches the run and
    its floor alike; the round's ratio comes from that round's medians.
    """
    for _ in range(WARMUP):
        await variant.run_agent()
        await hop()
    await probe.scripted_engine_runs(variant.agent, WARMUP)
    runs, engines, conversions, hops, ratios = [], [], [], [], []
    cpu = 0.0
    for _ in range(ROUNDS):
        start = time.process_time()
        round_runs = await timed(variant.run_agent, ROUND_RUNS)
        cpu += time.process_time() - start
        figures = await probe.scripted_engine_runs(variant.agent, ROUND_RUNS)
        round_hops = await timed(hop, ROUND_RUNS)
        round_floor = statistics.median(figures["runs"]) + figures["conversions"] + crossings * statistics.median(round_hops)
        ratios.append(statistics.median(round_runs) / round_floor)
        runs += round_runs
        engines += figures["runs"]
        conversions.append(figures["conversions"])
        hops += round_hops
    engine, conversion, one_hop = statistics.median(engines), statistics.median(conversions), statistics.median(hops)
    return dict(run=statistics.median(runs), run_cpu=cpu / (ROUNDS * ROUND_RUNS),
                floor=engine + conversion + crossings * one_hop, engine=engine, conversions=conversion, hop=one_hop,
                round_ratio=statistics.median(ratios), round_low=min(ratios), round_high=max(ratios))


async def measure(asynchronous):
    variant = Variant(asynchronous, asyncio.get_running_loop())
    # The run crosses once, each tool call (they run one after another) and each model step whose
    # callback returns a coroutine on its own.
    crossings = 1 + len(CALLS) + (2 if asynchronous else 0)
    figures = await interleaved(variant, crossings)
    python_run = await sequential_median(variant.baseline)
    batch_run, batch_cpu = await gathered_agent_runs(variant)
    python_batch, _ = await gathered(variant.baseline)
    return dict(figures, python_run=python_run, batch_run=batch_run, batch_cpu=batch_cpu,
                python_batch=python_batch, crossings=crossings)


def us(seconds):
    return f"{seconds * 1e6:.1f} us"


def report(label, m):
    print(f"{label}: sequential per run {us(m['run'])} (per step {us(m['run'] / 2)}), CPU {us(m['run_cpu'])}; "
          f"floor {us(m['floor'])} (engine {us(m['engine'])} + conversions {us(m['conversions'])} + "
          f"{m['crossings']} round trips of {us(m['hop'])}); ratio {m['run'] / m['floor']:.2f}")
    print(f"{label}: round ratio {m['round_ratio']:.2f} (median of {ROUNDS} interleaved rounds, lowest "
          f"{m['round_low']:.2f}, highest {m['round_high']:.2f})")
    print(f"{label}: 100 gathered per run {us(m['batch_run'])} wall, CPU {us(m['batch_cpu'])}; "
          f"CPU ratio to sequential {m['batch_cpu'] / m['run_cpu']:.2f}")
    print(f"{label}: in-process Python function {us(m['python_run'])} sequential (ratio "
          f"{m['run'] / m['python_run']:.0f}), {us(m['python_batch'])} gathered (ratio "
          f"{m['batch_run'] / m['python_batch']:.0f})")


class DictSessionStore:
    """The session store methods a durable run calls, over dicts."""

    def __init__(self):
        self.sessions, self.runs, self.checkpoints = {}, {}, {}

    def save_session(self, record):
        self.sessions[record["session_id"]] = record

    def load_session(self, session_id):
        if session_id not in self.sessions:
            raise KeyError(f"unknown session {session_id}")
        return self.sessions[session_id]

    def pending_stream_publications(self, session_id):
        return []

    def commit_checkpoint(self, session_id, checkpoint):
        self.checkpoints.setdefault(checkpoint["run_id"], []).append(checkpoint)

    def load_checkpoints(self, session_id, run_id):
        return self.checkpoints.get(run_id, [])

    def load_run(self, session_id, run_id):
        if run_id not in self.runs:
            raise KeyError(f"unknown run {run_id}")
        return self.runs[run_id]

    def commit_run_evidence(self, commit):
        self.runs[commit["run"]["run_id"]] = commit["run"]
        return commit["run"]


class AsyncDictSessionStore(DictSessionStore):
    """The same store with every method a coroutine."""


for _name in [name for name in vars(DictSessionStore) if not name.startswith("_")]:
    def _coroutine(plain):
        async def method(self, *args):
            return plain(self, *args)
        return method
    setattr(AsyncDictSessionStore, _name, _coroutine(getattr(DictSessionStore, _name)))


async def runtime_run_median(variant, store):
    """The median run on fresh runtimes sharing `store` (None: not durable)."""
    runtimes = [native.AgentRuntime(variant.model, tools=variant.tools, session_store=store)
                for _ in range(DURABLE_WARMUP + DURABLE_RUNS)]
    for runtime in runtimes[:DURABLE_WARMUP]:
        await variant.checked_run(runtime)
    durations = []
    for runtime in runtimes[DURABLE_WARMUP:]:
        start = time.perf_counter()
        await variant.checked_run(runtime)
        durations.append(time.perf_counter() - start)
    return statistics.median(durations)


async def durable_rows(directory):
    loop = asyncio.get_running_loop()
    variant = Variant(False, loop)
    stores = [("SqliteSessionStore in memory", native.SqliteSessionStore.in_memory),
              ("SqliteSessionStore on a file", lambda: native.SqliteSessionStore(os.path.join(directory, "bench.db"))),
              ("PythonSessionStore, plain methods", lambda: native.PythonSessionStore(DictSessionStore(), loop)),
              ("PythonSessionStore, async methods", lambda: native.PythonSessionStore(AsyncDictSessionStore(), loop))]
    plain = await runtime_run_median(variant, None)
    return plain, [(label, await runtime_run_median(variant, make())) for label, make in stores]


def history(length):
    messages = []
    for i in range(length // 2):
        messages.append({"kind": "request", "parts": [
            {"kind": "user_prompt", "content": [{"kind": "text", "text": f"question {i}: " + "lorem ipsum " * 4}]}]})
        messages.append({"kind": "response", "parts": [{"kind": "text", "text": f"answer {i}: " + "dolor sit " * 5}]})
    return messages


def messages_read():
    state = {"run_id": "run_bench", "conversation_id": "conv_bench", "status": "completed", "message_history": [],
             "run_step": 0, "usage": {}}
    result = probe.run_result({"state": state, "messages": history(HISTORY)})
    text = json.dumps(result.messages, separators=(",", ":"), sort_keys=True)
    assert json.loads(text) == result.messages

    def median(read):
        durations = []
        for _ in range(READS):
            start = time.perf_counter()
            read()
            durations.append(time.perf_counter() - start)
        return statistics.median(durations)

    return median(lambda: result.messages), median(lambda: json.loads(text))


def main():
    if probe is None:
        print("skipped: needs the test-only probe module _quorvantis_testing")
        return
    for asynchronous, label in [(False, "plain callback, plain tools"), (True, "async callback, async tools")]:
        report(label, asyncio.run(measure(asynchronous)))
    with tempfile.TemporaryDirectory() as directory:
        plain, rows = asyncio.run(durable_rows(directory))
    print(f"AgentRuntime run without a store: {plain * 1e6:.1f} us")
    for label, duration in rows:
        print(f"AgentRuntime run durable over {label}: {duration * 1e6:.1f} us, ratio {duration / plain:.1f}")
    read, loads = messages_read()
    print(f"RunResult.messages of {HISTORY} messages: {read * 1e3:.2f} ms; json.loads of the same text "
          f"{loads * 1e3:.2f} ms; ratio {read / loads:.2f}")


if __name__ == "__main__":
    main()
