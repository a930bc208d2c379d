"""Several processes with concurrent sessions on one SQLite store file, each session running durable
runs that wait for an approval and are resumed by id, and ordinary runs: nothing is lost, no caller
sees an error, the file stays whole, the write-ahead log stays bounded while they write and is small
while they pause."""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import quorvantis._native as native
import outside_sqlite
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


class Worker:
    """One worker process, its lines read as they come: "paused", each error, the outcome last."""

    def __init__(self, path, name, on_error):
        self.process = subprocess.Popen([sys.executable, WORKER, str(path), name, str(SESSIONS), str(ROUNDS)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=fresh_environment())
        self.paused, self.ended, self.outcome = threading.Event(), threading.Event(), None
        self.reader = threading.Thread(target=self.read, args=(on_error,))
        self.reader.start()

    def read(self, on_error):
        for line in self.process.stdout:
            if line == "paused\n":
                self.paused.set()
            elif line.startswith("error: "):
                on_error(json.loads(line[len("error: "):]))
            else:
                self.outcome = json.loads(line)
        self.ended.set()
        self.paused.set()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.reader.join()

    def stderr(self):
        """What the worker wrote to its error output: it is stopped first."""
        self.stop()
        return self.process.stderr.read()


class Evidence:
    """What the test keeps of the file when something goes wrong: a copy of the database, its log and
    its index as they were, and what `PRAGMA integrity_check` said of the file then."""

    def __init__(self, path):
        self.path, self.folder, self.lock = path, None, threading.Lock()
        self.first_error, self.integrity_at_first_error = None, None

    def keep(self, moment):
        with self.lock:
            if self.folder is None:
                self.folder = tempfile.mkdtemp(prefix="quorvantis-store-load-")
            kept = os.path.join(self.folder, moment)
            os.makedirs(kept, exist_ok=True)
            for suffix in ("", "-wal", "-shm"):
                try:
                    shutil.copy2(f"{self.path}{suffix}", kept)
                except FileNotFoundError:
                    pass
            return self.folder

    def worker_failed(self, error):
        with self.lock:
            if self.first_error is not None:
                return
            self.first_error = error
        self.keep("at-first-error")
        self.integrity_at_first_error = outside_sqlite.integrity(self.path)


def test_processes_sharing_one_store_lose_nothing_and_keep_the_log_small(tmp_path):
    path = tmp_path / "store.db"
    # The schema first, so the workers do not race to create it.
    native.SqliteSessionStore(str(path))
    evidence = Evidence(path)
    try:
        outcomes, paused, largest = run_workers(path, evidence)
        integrity = outside_sqlite.integrity(path)
        assert (evidence.first_error, evidence.integrity_at_first_error) == (None, None)
        assert integrity == "ok"
        assert [outcome["errors"] for outcome in outcomes] == [[]] * PROCESSES
        assert largest < 64 * MB
        assert paused < 8 * MB
        check_runs(path, outcomes)
    except AssertionError as failure:
        folder = evidence.keep("at-the-end")
        raise AssertionError(f"{failure}\nThe store's files are kept in {folder}") from failure


def run_workers(path, evidence):
    """The workers' outcomes, the log's size while they pause and its largest size in all."""
    log = LogSize(path)
    workers = []
    try:
        workers = [Worker(path, f"p{i}", evidence.worker_failed) for i in range(PROCESSES)]
        for worker in workers:
            assert worker.paused.wait(300) and not worker.ended.is_set(), worker.stderr()
        # Every writer waits now, each still holding its connection open: the checkpointer truncates
        # the log once they have been quiet for a moment.
        deadline = time.monotonic() + 60
        while log.now() >= 8 * MB and time.monotonic() < deadline:
            time.sleep(0.01)
        paused = log.now()
        for worker in workers:
            worker.process.stdin.write("go\n")
            worker.process.stdin.flush()
        for worker in workers:
            assert worker.ended.wait(300), "a worker did not finish"
            worker.process.wait()
            assert worker.outcome is not None, worker.stderr()
        return [worker.outcome for worker in workers], paused, log.largest
    finally:
        for worker in workers:
            worker.stop()
        log.stop()


def check_runs(path, outcomes):
    """Every run each worker saw is in the file, as the worker saw it end."""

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
