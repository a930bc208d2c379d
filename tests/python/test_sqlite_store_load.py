"""Several processes with concurrent sessions on one SQLite store file, each session running durable
runs that wait for an approval and are resumed by id, and ordinary runs: nothing is lost, no caller
sees an error, the write-ahead log stays bounded while they write and is small while they pause."""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time

import quorvantis._native as native
from fresh_interpreter import fresh_environment

WORKER = os.path.join(os.path.dirname(__file__), "store_load_worker.py")
PROCESSES, SESSIONS, ROUNDS = 3, 6, 3
MB = 1 << 20


class LogSize:
    """The largest size the store's write-ahead log file reached, sampled every few milliseconds."""

    def __init__(self, path):
        self.path, self.largest, self.done = str(path) + "-wal", 0, threading.Event()
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def now(self):
        try:
            return os.path.getsize(self.path)
        except FileNotFoundError:
            return 0

    def sample(self):
        while not self.done.wait(0.005):
            self.largest = max(self.largest, self.now())

    def stop(self):
        self.done.set()
        self.thread.join()


def test_processes_sharing_one_store_lose_nothing_and_keep_the_log_small(tmp_path):
    path = tmp_path / "store.db"
    # The schema first, so the workers do not race to create it.
    native.SqliteSessionStore(str(path))
    log = LogSize(path)
    workers = [subprocess.Popen([sys.executable, WORKER, str(path), f"p{i}", str(SESSIONS), str(ROUNDS)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=fresh_environment()) for i in range(PROCESSES)]
    try:
        for worker in workers:
            assert worker.stdout.readline().strip() == "paused", worker.stderr.read()
        # Every writer waits now, each still holding its connection open.
        time.sleep(0.2)
        paused = log.now()
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        outcomes = [json.loads(worker.communicate(timeout=300)[0].splitlines()[-1]) for worker in workers]
    finally:
        for worker in workers:
            worker.kill()
        log.stop()

    assert [outcome["errors"] for outcome in outcomes] == [[]] * PROCESSES
    assert log.largest < 64 * MB
    assert paused < 8 * MB

    async def stored(session_id):
        store = native.SqliteSessionStore(str(path))
        return {run["run_id"]: run for run in await store.list_runs(session_id)}

    for outcome in outcomes:
        for session_id, runs in outcome["runs"].items():
            assert len(runs) == 3 * 2 * ROUNDS
            kept = asyncio.run(stored(session_id))
            assert len(kept) == len(runs)
            for waiting, resumed, free in zip(runs[0::3], runs[1::3], runs[2::3]):
                assert waiting[1] == "waiting" and resumed[1:] == ["completed", "done after 1"]
                assert free[1:] == ["completed", "done after 1"]
                assert kept[waiting[0]]["status"] == "completed"
                assert kept[waiting[0]]["output_preview"] == "resumed in " + resumed[0]
                assert kept[resumed[0]]["status"] == kept[free[0]]["status"] == "completed"
