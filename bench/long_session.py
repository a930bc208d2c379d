"""How a turn's cost grows over a long session, as ratios measured in one run.

One session takes 200 turns; each turn is a run of the same scripted work: step 1 calls the
PythonTools `add(a=2, b=3)` and `echo(text="hi")`, step 2 answers "done". The history grows by four
messages per turn, so turn 200 sends a model the 800 messages before it. Each turn is timed (wall,
`await` to result) and checked; "ratio" is the median turn of turns 191-200 over the median turn
of turns 1-10.

Variants, each a session of its own:
- `TestModel`: the native scripted model (its script holds the 400 responses), on `AgentSession`;
- `FunctionModel`: a plain Python callback that looks only at the newest message, on `AgentSession`;
- `AgentRuntime` without a store and durable over a `SqliteSessionStore` on a file, both with the
  `TestModel`; the durable run's "over no store" is its median turn of 191-200 over the no-store
  runtime's at the same turns.

The sessions run interleaved, one turn of each variant in turn, after one warm-up session of each,
so that the machine's speed drifting over the measurement moves every variant alike.

With the test-only probe module `_quorvantis_testing` of a developer build, the durable session
then takes one more turn, traced, after a copy of its file was made; that turn's writes are
replayed through plain sqlite3 calls on the copy, in the transactions the store made, each round on
the copy as it was ("raw replay", the median of 10 rounds after one): the bare SQL of a late turn,
every commit synced as the store's are, with no checkpoint of the log inside a round (a round's log
is thrown away after it). The same is done with every statement of the turn, its reads included
(each row's values read in place): the SQL the store itself runs, in its order and transactions.
An early turn is replayed alike: the second turn of a session of its own, against turns 1-10.
Beside it, what the store's log checkpointer did during turns 191-200: its passes run on a
connection of their own, off the commits.
"""

import asyncio
import os
import statistics
import tempfile
import time

import quorvantis._native as native

try:
    import _quorvantis_testing as probe
except ImportError:
    probe = None

TURNS = 200
REPLAY_ROUNDS = 11  # the first is a warm-up
EARLY = range(0, 10)
LATE = range(TURNS - 10, TURNS)
SCHEMA = {"type": "object"}
CALLS = [{"id": "call_add", "name": "add", "arguments": {"a": 2, "b": 3}},
         {"id": "call_echo", "name": "echo", "arguments": {"text": "hi"}}]


async def add(context, arguments):
    return arguments["a"] + arguments["b"]


async def echo(context, arguments):
    return arguments["text"]


def tools(loop):
    return [native.PythonTool("add", None, SCHEMA, add, loop), native.PythonTool("echo", None, SCHEMA, echo, loop)]


def scripted_model():
    # One turn more, for the traced turn of the raw replay.
    return native.TestModel(responses=[{"tool_calls": CALLS}, "done"] * (TURNS + 1))


def reply(messages, info):
    newest = messages[-1]
    returned = any(part["kind"] == "tool_return" for part in newest["parts"])
    return "done" if returned else {"tool_calls": CALLS}


def check(result, turn):
    assert result.output == "done", (turn, result.output)


class Variant:
    def __init__(self, label, runner, store=None):
        self.label = label
        self.runner = runner
        self.store = store
        self.turns = []
        self.checkpoints = []  # the checkpointer's counts after each turn, on a store

    async def turn(self, index):
        start = time.perf_counter()
        result = await self.runner.run(f"turn {index}")
        self.turns.append(time.perf_counter() - start)
        if self.store is not None and probe is not None:
            self.checkpoints.append(probe.store_checkpoints(self.store))
        check(result, index)

    def early(self):
        return statistics.median(self.turns[i] for i in EARLY)

    def late(self):
        return statistics.median(self.turns[i] for i in LATE)


def variants(loop, directory, tag):
    session = native.Agent(scripted_model(), tools=tools(loop)).new_session()
    function_session = native.Agent(native.FunctionModel(reply, loop), tools=tools(loop)).new_session()
    plain_runtime = native.AgentRuntime(scripted_model(), tools=tools(loop))
    store = native.SqliteSessionStore(os.path.join(directory, f"long-session-{tag}.db"))
    durable_runtime = native.AgentRuntime(scripted_model(), tools=tools(loop), session_store=store,
                                          durable_session_id=f"long-session-{tag}")
    return [Variant("TestModel session", session), Variant("FunctionModel session", function_session),
            Variant("AgentRuntime without a store", plain_runtime),
            Variant("AgentRuntime durable on a file", durable_runtime, store)]


async def sessions(loop, directory, tag):
    measured = variants(loop, directory, tag)
    for index in range(TURNS):
        for variant in measured:
            await variant.turn(index)
    return measured


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def file_size(path):
    """The store's file with its log, in bytes."""
    return sum(os.path.getsize(path + suffix) for suffix in ("", "-wal") if os.path.exists(path + suffix))


async def traced_replay(runner, store, directory, prompt, name):
    """One turn of `runner`, traced, and its statements replayed on a copy of the store's file made
    before it: the median round of its writes, of all its statements, and the turn's counts."""
    copy = os.path.join(directory, name)
    probe.copy_store_file(store, copy)
    probe.trace_store_writes(store)
    try:
        result = await runner.run(prompt)
    finally:
        counts = probe.finish_store_trace(store)
    check(result, prompt)
    writes = probe.replay_store_writes(copy, REPLAY_ROUNDS)
    everything = probe.replay_store_statements(copy, REPLAY_ROUNDS)
    os.remove(copy)
    return statistics.median(writes[1:]), statistics.median(everything[1:]), counts


async def raw_replay(durable, directory):
    """One more durable turn, traced, and its statements replayed on a copy of the file made before it."""
    return await traced_replay(durable.runner, durable.store, directory, f"turn {TURNS}", "raw-replay.db")


async def early_replay(loop, directory):
    """The second turn of a fresh durable session, traced and replayed as a late one."""
    store = native.SqliteSessionStore(os.path.join(directory, "early-turn.db"))
    runner = native.AgentRuntime(scripted_model(), tools=tools(loop), session_store=store,
                                 durable_session_id="early-turn")
    check(await runner.run("turn 0"), "turn 0")
    return await traced_replay(runner, store, directory, "turn 1", "early-replay.db")


def replay_line(label, durable, replayed):
    writes, everything, counts = replayed
    return (f"durable on a file at {label} over the raw replay of such a turn: {durable / writes:.2f} of its writes "
            f"({ms(writes)}), {durable / everything:.2f} of all its statements, reads included ({ms(everything)}); "
            f"the turn ran {counts['statements']} statements, {counts['write_statements']} of them writes of "
            f"{counts['write_bytes'] / 1e6:.2f} MB in all, in {counts['transactions']} transactions")


async def main():
    loop = asyncio.get_running_loop()
    with tempfile.TemporaryDirectory() as directory:
        await sessions(loop, directory, "warm-up")
        measured = await sessions(loop, directory, "measured")
        stored = file_size(os.path.join(directory, "long-session-measured.db"))
        replayed = await raw_replay(measured[3], directory) if probe is not None else None
        early = await early_replay(loop, directory) if probe is not None else None
    for variant in measured:
        print(f"{variant.label}: turns 1-10 {ms(variant.early())}, turns 191-200 {ms(variant.late())} per turn; "
              f"ratio {variant.late() / variant.early():.2f}")
    plain, durable = measured[2], measured[3]
    print(f"the durable session's file after {TURNS} turns: {stored / 1e6:.0f} MB")
    print(f"durable on a file over no store at turns 191-200: {durable.late() / plain.late():.2f} "
          f"(turns 1-10: {durable.early() / plain.early():.2f})")
    if replayed is None:
        print("raw replay skipped: needs the test-only probe module _quorvantis_testing")
    else:
        print(replay_line("turns 191-200", durable.late(), replayed))
        print(replay_line("turns 1-10", durable.early(), early))
        first, last = durable.checkpoints[LATE[0] - 1], durable.checkpoints[LATE[-1]]
        print(f"the log's checkpointer during turns 191-200: {last['passes'] - first['passes']} passes off the "
              f"commits, {last['restarts'] - first['restarts']} restarts, "
              f"{last['commit_waits'] - first['commit_waits']} commits that waited for one")
    print(f"load: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    asyncio.run(main())
