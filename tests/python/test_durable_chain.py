"""Durable runs on one SQLite file across processes: a run that needs three approvals in turn is
resumed by id three times, each time by a fresh process, and a runtime over a store written in
Python that keeps only what it is given records its runs."""

import asyncio
import json
import os
import subprocess
import sys

import pytest

import quorvantis._native as native
from quorvantis import errors
from fresh_interpreter import fresh_environment
from test_agent_runtime_runs import RecordingStore

WORKER = os.path.join(os.path.dirname(__file__), "durable_worker.py")


def worker(path, session_id, action, argument="", calls=1):
    done = subprocess.run([sys.executable, WORKER, str(path), session_id, action, argument, str(calls)],
                          capture_output=True,
                          text=True, timeout=120, env=fresh_environment())
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def runs_of(path, session_id):
    async def main():
        return await native.SqliteSessionStore(str(path)).list_runs(session_id)
    return {run["run_id"]: run for run in asyncio.run(main())}


def test_a_continuation_that_waits_again_is_resumed_by_id_in_turn(tmp_path):
    path, sid = tmp_path / "store.db", "session-chain"
    first = worker(path, sid, "run", calls=3)
    assert first["status"] == "waiting" and len(first["approvals"]) == 1
    chain = [first]
    for _ in range(3):
        chain.append(worker(path, sid, "resume", chain[-1]["run_id"], calls=3))
    assert [step["status"] for step in chain] == ["waiting", "waiting", "waiting", "completed"]
    assert all(len(step["approvals"]) == 1 for step in chain[:3]) and chain[3]["output"] == "done after 3"
    assert (tmp_path / "store.db.tool").read_text() == "ran\n" * 3

    runs = runs_of(path, sid)
    assert len(runs) == 4
    for earlier, later in zip(chain, chain[1:]):
        assert runs[earlier["run_id"]]["status"] == "completed"
        assert runs[earlier["run_id"]]["output_preview"] == "resumed in " + later["run_id"]
        assert runs[later["run_id"]]["restore_from_run_id"] == earlier["run_id"]
    assert runs[chain[3]["run_id"]]["status"] == "completed"

    # A run already resumed has nothing left to decide, and nothing more runs.
    with pytest.raises(AssertionError, match="no waiting HITL run state is available"):
        worker(path, sid, "resume", chain[1]["run_id"], calls=3)
    assert (tmp_path / "store.db.tool").read_text() == "ran\n" * 3


class KeepingStore(RecordingStore):
    """A store that knows only what it was handed, saying so for a run it never received."""

    def __init__(self, unknown=lambda run_id: KeyError(f"unknown run {run_id}")):
        super().__init__()
        self.reads, self.unknown = [], unknown

    def load_run(self, session_id, run_id):
        self.reads.append(run_id)
        if run_id not in self.runs:
            raise self.unknown(run_id)
        return self.runs[run_id]


def test_a_python_store_is_asked_for_each_run_it_records():
    async def main():
        loop = asyncio.get_running_loop()

        def reply(messages, info):
            return "fine"

        store = KeepingStore()
        runtime = native.AgentRuntime(native.FunctionModel(reply, loop),
                                      session_store=native.PythonSessionStore(store, loop))
        first = await runtime.run("one")
        second = await runtime.run_stream("two")
        assert [first.status, second.result.status] == ["completed", "completed"]
        assert {run["status"] for run in store.runs.values()} == {"completed"} and len(store.runs) == 2
        assert store.reads == [first.raw_state["run_id"], second.result.raw_state["run_id"]]

        # A lookup that fails otherwise than "not found" is the store's failure, and the run's.
        failing = KeepingStore(unknown=lambda run_id: KeyError(run_id))
        runtime = native.AgentRuntime(native.FunctionModel(reply, loop),
                                      session_store=native.PythonSessionStore(failing, loop))
        with pytest.raises(errors.AgentError, match="load_run failed: KeyError"):
            await runtime.run("one")
        assert failing.commits == []

    asyncio.run(main())
