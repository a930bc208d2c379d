"""Figures of the SQLite session store from Python, each a ratio measured in one run:

- `list_runs` of a 1,000-run session, against Python's own `sqlite3` module reading the same record
  column and `json.loads` of each row;
- `replay_stream_records` of the last 10 records of a 100,000-record run (`after_sequence`), against
  replaying the whole run: the store reads every record before it filters.
"""

import asyncio
import json
import os
import sqlite3
import tempfile
import time

import quorvantis._native as native

RUNS = 1_000
TS = "2026-01-02T03:04:05Z"


def best_of(repeat, work):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        samples.append(time.perf_counter() - start)
    return min(samples)


async def main():
    path = os.path.join(tempfile.mkdtemp(), "bench.db")
    store = native.SqliteSessionStore.open(path)
    await store.save_session({"session_id": "s", "created_at": TS, "updated_at": TS})
    for i in range(RUNS):
        await store.append_run({"session_id": "s", "run_id": f"r{i:04}", "conversation_id": "c",
                                "input": [{"kind": "text", "text": "hello " * 20}],
                                "created_at": TS, "updated_at": TS})

    native_samples = []
    for _ in range(7):
        start = time.perf_counter()
        runs = await store.list_runs("s")
        native_samples.append(time.perf_counter() - start)
    assert len(runs) == RUNS
    native_time = min(native_samples)

    connection = sqlite3.connect(path)

    def raw():
        rows = connection.execute("SELECT record FROM run_records WHERE session_id = ? ORDER BY sequence_no ASC",
                                  ("s",)).fetchall()
        assert len([json.loads(row[0]) for row in rows]) == RUNS

    raw_time = best_of(7, raw)
    print(f"list_runs of {RUNS} runs:      {native_time * 1e3:8.2f} ms")
    print(f"sqlite3 + json.loads per row: {raw_time * 1e3:8.2f} ms   ratio {native_time / raw_time:5.2f}x")


async def replay_tail():
    store = native.SqliteSessionStore.in_memory()
    await store.save_session({"session_id": "s", "created_at": TS, "updated_at": TS})
    await store.append_run({"session_id": "s", "run_id": "r", "conversation_id": "c", "created_at": TS,
                            "updated_at": TS})
    total = 100_000
    for start in range(0, total, 5_000):
        await store.append_stream_records("s", "r", [
            {"sequence": n, "event": {"kind": "run_complete", "run_id": "r", "output": f"out {n}"}}
            for n in range(start, start + 5_000)])

    async def timed(after):
        samples = []
        for _ in range(3):
            start = time.perf_counter()
            records = await store.replay_stream_records("s", "r", after)
            samples.append(time.perf_counter() - start)
        return min(samples), len(records)

    tail, tail_count = await timed(total - 11)
    whole, whole_count = await timed(None)
    assert tail_count == 10 and whole_count == total
    print(f"replay last 10 of {total}:      {tail * 1e3:8.2f} ms")
    print(f"replay all {total}:           {whole * 1e3:8.2f} ms   tail/whole {tail / whole:5.2f}")


if __name__ == "__main__":
    asyncio.run(main())
    asyncio.run(replay_tail())
