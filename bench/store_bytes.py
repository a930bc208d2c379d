"""What a durable run leaves in its SQLite store file, table by table (the bytes of the rows'
content, from dbstat, per run), for two mixes on fresh files, each round in a session of its own:

- "2-request": ordinary runs whose model calls one tool and then answers;
- "load mix": rounds of the load test, a run that waits for an approval and is resumed by id, then an
  ordinary run (per run: the round's bytes over its three runs).
"""

import asyncio
import os
import sqlite3
import sys
import tempfile

import quorvantis._native as native

# The load test's own model, so the mix is the one it runs.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from store_load_worker import reply  # noqa: E402

RUNS = 40
SCHEMA = {"type": "object"}


async def fill(path, approvals):
    loop = asyncio.get_running_loop()

    async def tool(context, arguments):
        return "ok"

    store = native.SqliteSessionStore(path)
    runs = 0
    while runs < RUNS:
        # A session of its own each round, so no run carries the history of the ones before.
        session_id = f"s{runs}"
        runtime = native.AgentRuntime(native.FunctionModel(reply, loop),
                                      tools=[native.PythonTool("a", None, SCHEMA, tool, loop),
                                             native.PythonTool("b", None, SCHEMA, tool, loop)],
                                      approval_required_tools=["a"], durable_session_id=session_id,
                                      session_store=store)
        if approvals:
            waiting = await runtime.run("approve")
            await runtime.resume_after_hitl_by_id(session_id, waiting.raw_state["run_id"],
                                                  approvals={a["approval_id"]: True for a in waiting.pending_approvals})
            runs += 2
        await runtime.run("free")
        runs += 1
    return runs


def table_bytes(path):
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT name, sum(payload) FROM dbstat GROUP BY name").fetchall()
        counts = {name: db.execute(f"SELECT count(*) FROM \"{name}\"").fetchone()[0]
                  for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    return {name: (payload, counts.get(name)) for name, payload in rows if payload}


def main():
    directory = tempfile.mkdtemp()
    for label, approvals in (("2-request", False), ("load mix", True)):
        path = os.path.join(directory, label.replace(" ", "_") + ".db")
        runs = asyncio.run(fill(path, approvals))
        tables = table_bytes(path)
        total = sum(payload for payload, _ in tables.values())
        print(f"{label}: {total / runs / 1000:.1f} kB per run over {runs} runs")
        for name, (payload, rows) in sorted(tables.items(), key=lambda item: -item[1][0]):
            if payload / runs < 50:
                continue
            rows_text = f", {rows / runs:.1f} rows" if rows is not None else ""
            print(f"  {name}: {payload / runs / 1000:.2f} kB{rows_text} per run")


if __name__ == "__main__":
    main()
