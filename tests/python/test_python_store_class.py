"""`PythonSessionStore`: a session store written in Python behind the same awaitable methods as
`SqliteSessionStore`, and the extraction that hands store objects to the agent runtime."""

import asyncio
import copy
import gc
import inspect
import threading
import weakref

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")

from test_python_store import TS, Answering  # noqa: E402
from test_python_store_records import SAMPLES, checkpoint, sample, stream_record  # noqa: E402


def session(session_id, **fields):
    # With its start time: a state read back without one is stamped with the current time.
    return {"session_id": session_id, "created_at": TS, "updated_at": TS,
            "state": {"agent_id": "main", "started_at": TS}, **fields}


def run(run_id, **fields):
    return {"session_id": "s1", "run_id": run_id, "conversation_id": "c1", "created_at": TS, "updated_at": TS,
            **fields}


OF_RUN = {"session_id": "s1", "run_id": "r2"}
APPROVAL = sample("approval", approval_id="a1", action_id="call_1", action_name="shell", **OF_RUN)
DEFERRED = sample("deferred_tool", deferred_id="d1", tool_call_id="call_2", tool_name="fetch", **OF_RUN)


async def filled_sqlite_store():
    """Two sessions, three runs of s1, and the checkpoints, stream records, approval and deferred tool of r2."""
    store = native.SqliteSessionStore.in_memory()
    await store.save_session(session("s1", profile="p"))
    await store.save_session(session("s2", status="archived"))
    for run_id in ["r1", "r2", "r3"]:
        await store.append_run(run(run_id))
    await store.update_run_status("s1", "r2", "waiting", "asked")
    for checkpoint_id in ["k1", "k2"]:
        await store.append_checkpoint("s1", dict(checkpoint(checkpoint_id), run_id="r2"))
    await store.append_stream_records("s1", "r2", [stream_record(s) for s in (1, 2, 3)])
    await store.append_approval(APPROVAL)
    await store.append_deferred_tool(DEFERRED)
    return store


class DictStore:
    """A session store kept in dicts, answering as the SQLite store does for the records it holds.
    It records every call with its positional arguments."""

    def __init__(self, sessions, runs, checkpoints, stream, approvals, deferred):
        self.calls = []
        self.sessions = {s["session_id"]: s for s in sessions}
        self.runs = runs
        self.checkpoints, self.stream, self.approvals, self.deferred = checkpoints, stream, approvals, deferred

    def _call(self, name, *args):
        self.calls.append((name, args))

    def _run(self, session_id, run_id):
        for record in self.runs:
            if (record["session_id"], record["run_id"]) == (session_id, run_id):
                return record
        raise KeyError(f"unknown run {session_id}:{run_id}")

    def _of_run(self, records, run_id):
        return [r for r in records if r.get("run_id", run_id) == run_id]

    def save_session(self, record):
        self._call("save_session", record)

    def load_session(self, session_id):
        self._call("load_session", session_id)
        if session_id not in self.sessions:
            raise KeyError(f"unknown session {session_id}")
        return self.sessions[session_id]

    def list_sessions(self, filter):
        self._call("list_sessions", filter)
        found = [s for s in self.sessions.values()
                 if filter["status"] in (None, s["status"]) and filter["profile"] in (None, s.get("profile"))]
        return found[:filter["limit"]]

    def update_session_status(self, session_id, status):
        self._call("update_session_status", session_id, status)

    def save_context_state(self, session_id, state):
        self._call("save_context_state", session_id, state)

    def save_environment_state(self, session_id, environment_state):
        self._call("save_environment_state", session_id, environment_state)

    def append_run(self, record):
        self._call("append_run", record)

    def load_run(self, session_id, run_id):
        self._call("load_run", session_id, run_id)
        return self._run(session_id, run_id)

    def list_runs(self, session_id):
        self._call("list_runs", session_id)
        return self.runs

    def list_recent_runs(self, session_id, limit):
        self._call("list_recent_runs", session_id, limit)
        return self.runs[len(self.runs) - limit:]

    def list_run_page(self, session_id, query):
        self._call("list_run_page", session_id, query)
        before = query["before"] and query["before"]["sequenceNo"]
        newest_first = [r for r in reversed(self.runs) if before is None or r["sequence_no"] < before]
        page = newest_first[:query["limit"]]
        next_key = {"sequenceNo": page[-1]["sequence_no"]} if page else None
        return {"runs": page, "nextKey": next_key, "hasMore": len(newest_first) > len(page)}

    def update_run_status(self, session_id, run_id, status, output_preview):
        self._call("update_run_status", session_id, run_id, status, output_preview)

    def resume_snapshot(self, session_id, run_id):
        self._call("resume_snapshot", session_id, run_id)
        current, record = self.sessions[session_id], self._run(session_id, run_id)
        checkpoints = self._of_run(self.checkpoints, run_id)
        return {"session": current, "run": record, "state": current["state"],
                "stream_cursors": current.get("stream_cursors", []) + record.get("stream_cursors", []),
                "latest_checkpoint": checkpoints[-1] if checkpoints else None,
                "stream_records": self.stream, "approvals": self._of_run(self.approvals, run_id),
                "deferred_tools": self._of_run(self.deferred, run_id)}

    def compact_run_trace(self, session_id, run_id):
        self._call("compact_run_trace", session_id, run_id)
        record = self._run(session_id, run_id)
        ids = [c["checkpoint_id"] for c in self._of_run(self.checkpoints, run_id)]
        stream = [r["sequence"] for r in self.stream] if run_id == "r2" else []
        pending = [a for a in self._of_run(self.approvals, run_id) if a["status"] == "pending"]
        return {"session_id": session_id, "run_id": run_id, "status": record["status"],
                "output_preview": record.get("output_preview"), "updated_at": record["updated_at"],
                "stream_cursors": record.get("stream_cursors", []),
                "checkpoints": ids, "latest_checkpoint": ids[-1] if ids else None,
                "approvals": len(pending), "deferred_tools": len(self._of_run(self.deferred, run_id)),
                "stream_cursor": max(stream, default=None)}

    def compact_session_trace(self, session_id):
        self._call("compact_session_trace", session_id)
        current = self.sessions[session_id]
        return {"session_id": session_id, "profile": current.get("profile"), "status": current["status"],
                "runs": len(self.runs), "latest_run_id": self.runs[-1]["run_id"],
                "stream_cursors": current.get("stream_cursors", []),
                "created_at": current["created_at"], "updated_at": current["updated_at"]}

    def append_checkpoint(self, session_id, checkpoint):
        self._call("append_checkpoint", session_id, checkpoint)

    def load_checkpoints(self, session_id, run_id):
        self._call("load_checkpoints", session_id, run_id)
        return self._of_run(self.checkpoints, run_id)

    def append_stream_records(self, session_id, run_id, records):
        self._call("append_stream_records", session_id, run_id, records)

    def replay_stream_records(self, session_id, run_id, after_sequence):
        self._call("replay_stream_records", session_id, run_id, after_sequence)
        records = self.stream if run_id == "r2" else []
        return [r for r in records if after_sequence is None or r["sequence"] > after_sequence]

    def save_stream_cursor(self, session_id, run_id, cursor):
        self._call("save_stream_cursor", session_id, run_id, cursor)

    def append_approval(self, record):
        self._call("append_approval", record)

    def load_approvals(self, session_id, run_id):
        self._call("load_approvals", session_id, run_id)
        return self._of_run(self.approvals, run_id)

    def append_deferred_tool(self, record):
        self._call("append_deferred_tool", record)

    def load_deferred_tools(self, session_id, run_id):
        self._call("load_deferred_tools", session_id, run_id)
        return self._of_run(self.deferred, run_id)


class CoroutineDictStore(DictStore):
    """The same store with every method a coroutine."""

    def __getattribute__(self, name):
        method = super().__getattribute__(name)
        if name.startswith("_") or not callable(method):
            return method

        async def coroutine(*args):
            await asyncio.sleep(0)
            return method(*args)
        return coroutine


async def dict_store_like(sqlite, kind):
    """A dict store holding what `sqlite` holds, read back through its own methods."""
    sessions = [await sqlite.load_session(s) for s in ("s1", "s2")]
    return kind(sessions, await sqlite.list_runs("s1"), await sqlite.load_checkpoints("s1", "r2"),
                await sqlite.replay_stream_records("s1", "r2"), await sqlite.load_approvals("s1", "r2"),
                await sqlite.load_deferred_tools("s1", "r2"))


# Every awaitable method of the class, the reads first: the writes would change what SQLite reads.
METHODS = [
    ("load_session", ("s1",)),
    ("list_sessions", ()),
    ("list_sessions", ({"status": "archived"},)),
    ("list_sessions", ({"profile": "p", "limit": 1},)),
    ("load_run", ("s1", "r2")),
    ("list_runs", ("s1",)),
    ("list_recent_runs", ("s1", 2)),
    ("list_run_page", ("s1", 2)),
    ("list_run_page", ("s1", 2, 2)),
    ("resume_snapshot", ("s1", "r2")),
    ("compact_run_trace", ("s1", "r2")),
    ("compact_run_trace", ("s1", "r1")),
    ("compact_session_trace", ("s1",)),
    ("load_checkpoints", ("s1", "r2")),
    ("replay_stream_records", ("s1", "r2")),
    ("replay_stream_records", ("s1", "r2", 1)),
    ("load_approvals", ("s1", "r2")),
    ("load_deferred_tools", ("s1", "r2")),
    ("save_session", (session("s3"),)),
    ("update_session_status", ("s3", "archived")),
    ("save_context_state", ("s1", {"agent_id": "main", "started_at": TS})),
    ("save_environment_state", ("s1", {"provider": "local", "reference": "ref"})),
    ("append_run", (run("r4"),)),
    ("update_run_status", ("s1", "r4", "running")),
    ("append_checkpoint", ("s1", dict(checkpoint("k3"), run_id="r4"))),
    ("append_stream_records", ("s1", "r4", [stream_record(1)])),
    ("save_stream_cursor", ("s1", "r4", sample("cursor", position={"family": "raw_runtime", "scope": "run:r4",
                                                                    "sequence": 1}))),
    ("append_approval", (dict(APPROVAL, approval_id="a2"),)),
    ("append_deferred_tool", (dict(DEFERRED, deferred_id="d2"),)),
]


def test_the_method_table_covers_every_awaitable_method():
    assert {name for name, _ in METHODS} == {
        name for name in dir(native.PythonSessionStore) if not name.startswith("_")}
    assert len({name for name, _ in METHODS}) == 24


async def run_table(python_store, sqlite):
    for name, arguments in METHODS:
        got = await getattr(python_store, name)(*copy.deepcopy(arguments))
        want = await getattr(sqlite, name)(*copy.deepcopy(arguments))
        assert got == want, (name, arguments)
        if isinstance(got, dict):
            assert list(got) == sorted(got), name


def loop_in_a_thread():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    return loop, thread


@pytest.mark.parametrize("kind, loop_of", [
    (DictStore, "caller"),
    (CoroutineDictStore, "thread"),
    (CoroutineDictStore, "caller"),
], ids=["plain", "coroutine-on-another-thread", "coroutine-on-the-callers-loop"])
def test_every_method_answers_as_the_sqlite_store_does(kind, loop_of):
    other, thread = loop_in_a_thread() if loop_of == "thread" else (None, None)

    async def main():
        sqlite = await filled_sqlite_store()
        store = await dict_store_like(sqlite, kind)
        await run_table(native.PythonSessionStore(store, other or asyncio.get_running_loop()), sqlite)
        return store

    try:
        store = asyncio.run(main())
    finally:
        if other:
            other.call_soon_threadsafe(other.stop)
            thread.join()
            other.close()
    assert [name for name, _ in store.calls] == [name for name, _ in METHODS]


def test_the_store_gets_its_arguments_positionally_and_as_fresh_dicts():
    record = session("s9")
    store = DictStore([], [], [], [], [], [])

    async def main():
        python_store = native.PythonSessionStore(store, asyncio.get_running_loop())
        await python_store.save_session(record)
        await python_store.list_sessions()
        await python_store.list_sessions({"status": "active", "limit": 3, "workspace": "w"})
        await python_store.list_run_page("s1", 5)
        await python_store.list_run_page("s1", 5, 9)
        await python_store.replay_stream_records("s1", "r1")
        await python_store.replay_stream_records("s1", "r1", 4)
        await python_store.save_session(record)

    asyncio.run(main())
    empty = {"limit": None, "profile": None, "status": None, "workspace": None}
    assert store.calls[1:-1] == [
        ("list_sessions", (empty,)),
        ("list_sessions", ({**empty, "limit": 3, "status": "active", "workspace": "w"},)),
        ("list_run_page", ("s1", {"before": None, "limit": 5})),
        ("list_run_page", ("s1", {"before": {"sequenceNo": 9}, "limit": 5})),
        ("replay_stream_records", ("s1", "r1", None)),
        ("replay_stream_records", ("s1", "r1", 4)),
    ]
    (_, (first,)), (_, (second,)) = store.calls[0], store.calls[-1]
    assert first is not record and second is not first and first == second
    assert record.items() <= first.items() and first["namespace_id"] == "local"


def failure(python_store, method, *arguments):
    async def main():
        with pytest.raises(errors.StateError) as raised:
            await getattr(python_store(), method)(*arguments)
        return str(raised.value)
    return asyncio.run(main())


def over(store):
    return lambda: native.PythonSessionStore(store, asyncio.get_running_loop())


ERRORS = [
    (over(Answering("load_run", LookupError("Run r1 Not Found"))), "load_run", ("s1", "r1"),
     "session record not found: LookupError: Run r1 Not Found"),
    (over(Answering("load_session", KeyError("unknown session s1"))), "load_session", ("s1",),
     "session record not found: KeyError: 'unknown session s1'"),
    (over(Answering("list_runs", ValueError("UNKNOWN RUN x"))), "list_runs", ("s1",),
     "session record not found: ValueError: UNKNOWN RUN x"),
    (over(Answering("append_run", RuntimeError("disk full"))), "append_run", (run("r1"),),
     "session store failed: append_run failed: RuntimeError: disk full"),
    (over(object()), "load_approvals", ("s1", "r1"),
     "session store failed: load_approvals failed: AttributeError: 'object' object has no attribute 'load_approvals'"),
    (over(Answering("load_checkpoints", None)), "load_checkpoints", ("s1", "r1"),
     "session store failed: load_checkpoints failed: ValueError: invalid load_checkpoints result: "
     "invalid type: null, expected a sequence"),
    (lambda: native.PythonSessionStore(object(), None), "load_session", ("s",),
     "session store failed: load_session failed: AttributeError: 'object' object has no attribute 'load_session'"),
]


@pytest.mark.parametrize("python_store, method, arguments, message", ERRORS)
def test_store_failures_reach_the_future_as_state_errors(python_store, method, arguments, message):
    assert failure(python_store, method, *arguments) == message


def test_a_bad_argument_raises_at_the_call_and_the_store_is_never_called():
    store = Answering("list_run_page", {"runs": [], "nextKey": None, "hasMore": False})

    async def main():
        python_store = native.PythonSessionStore(store, asyncio.get_running_loop())
        with pytest.raises(ValueError, match="^session store failed: stable page limit must be between 1 and 200$"):
            python_store.list_run_page("s1", 0)
        with pytest.raises(ValueError, match="^invalid session record: "):
            python_store.save_session(None)

    asyncio.run(main())
    assert store.calls == 0


def test_a_cancelled_future_cancels_the_stores_coroutine():
    started, cancelled = [], []

    class Slow:
        async def load_session(self, session_id):
            started.append(session_id)
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                cancelled.append(session_id)
                raise

    async def main():
        future = native.PythonSessionStore(Slow(), asyncio.get_running_loop()).load_session("s1")
        while not started:
            await asyncio.sleep(0.01)
        future.cancel()
        for _ in range(100):
            if cancelled:
                break
            await asyncio.sleep(0.01)

    asyncio.run(main())
    assert (started, cancelled) == (["s1"], ["s1"])


# --- extraction for the agent runtime

STORE_REFUSED = "session_store must be a SessionStore or native session store"
ARCHIVE_REFUSED = "stream_archive must be a SqliteStreamArchive or native stream archive"
LOG_REFUSED = "replay_event_log must be a SqliteReplayEventLog or native replay event log"


class ToNative:
    def __init__(self, value):
        self.value = value

    def to_native(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Inner:
    def __init__(self, value):
        self._native = value


class Both(ToNative):
    def __init__(self, to_native, inner):
        super().__init__(to_native)
        self._native = inner


class Itself:
    def __init__(self):
        self.calls = 0

    def to_native(self):
        self.calls += 1
        return self


def nested(value, depth):
    for _ in range(depth):
        value = Inner(value)
    return value


SQLITE = native.SqliteSessionStore.in_memory()
PYTHON = native.PythonSessionStore(object(), None)
LOG = native.SqliteReplayEventLog.in_memory()
ARCHIVE = native.SqliteStreamArchive.in_memory()
RAISED = LookupError("no native store")

EXTRACTIONS = [
    ("session_store", SQLITE, "SqliteSessionStore"),
    ("session_store", PYTHON, "PythonSessionStore"),
    ("session_store", ToNative(SQLITE), "SqliteSessionStore"),
    ("session_store", Inner(PYTHON), "PythonSessionStore"),
    ("session_store", ToNative(Inner(ToNative(PYTHON))), "PythonSessionStore"),
    ("session_store", nested(SQLITE, 16), "SqliteSessionStore"),
    ("session_store", nested(SQLITE, 17), ValueError(STORE_REFUSED)),
    ("session_store", None, None),
    ("session_store", ToNative(None), ValueError(STORE_REFUSED)),
    ("session_store", Inner(None), ValueError(STORE_REFUSED)),
    ("session_store", Both(PYTHON, SQLITE), "PythonSessionStore"),
    ("session_store", Both(RAISED, SQLITE), RAISED),
    ("session_store", Both(None, SQLITE), ValueError(STORE_REFUSED)),
    ("session_store", Itself(), ValueError(STORE_REFUSED)),
    ("session_store", LOG, ValueError(STORE_REFUSED)),
    ("session_store", {"store": SQLITE}, ValueError(STORE_REFUSED)),
    ("replay_event_log", Inner(LOG), "SqliteReplayEventLog"),
    ("stream_archive", Inner(LOG), ValueError(ARCHIVE_REFUSED)),
    ("stream_archive", ToNative(ARCHIVE), "SqliteStreamArchive"),
    ("stream_archive", ARCHIVE, "SqliteStreamArchive"),
    ("replay_event_log", ARCHIVE, ValueError(LOG_REFUSED)),
    ("replay_event_log", SQLITE, ValueError(LOG_REFUSED)),
    ("stream_archive", None, None),
]


@pytest.mark.parametrize("kind, value, expected", EXTRACTIONS)
def test_store_arguments_are_extracted_through_their_wrappers(kind, value, expected):
    if not isinstance(expected, BaseException):
        assert probe.extract_store(kind, value) == expected
        return
    with pytest.raises(type(expected)) as raised:
        probe.extract_store(kind, value)
    if expected is RAISED:
        assert raised.value is RAISED
    else:
        assert str(raised.value) == str(expected)


def test_a_wrapper_returning_itself_is_unwrapped_a_bounded_number_of_times():
    itself = Itself()
    with pytest.raises(ValueError, match=f"^{STORE_REFUSED}$"):
        probe.extract_store("session_store", itself)
    assert itself.calls == 16


def test_a_failing_or_uncallable_to_native_is_raised_as_is():
    class NotCallable:
        to_native = 3
        _native = SQLITE

    class Lookup:
        def __getattr__(self, name):
            raise RuntimeError(f"no {name}")

    with pytest.raises(TypeError, match="'int' object is not callable"):
        probe.extract_store("session_store", NotCallable())
    with pytest.raises(ValueError, match=f"^{STORE_REFUSED}$"):
        probe.extract_store("session_store", Lookup())


def test_an_extracted_store_is_the_instances_own():
    calls = []

    class Store:
        def load_session(self, session_id):
            calls.append(session_id)
            return session(session_id)

    async def main():
        sqlite = native.SqliteSessionStore.in_memory()
        python_store = native.PythonSessionStore(Store(), asyncio.get_running_loop())
        written = await probe.session_store_call(ToNative(sqlite), "save_session", {"record": session("s1")})
        loaded = await probe.session_store_call(Inner(python_store), "load_session", {"session_id": "s7"})
        return written, await sqlite.load_session("s1"), loaded, await python_store.load_session("s8")

    written, stored, loaded, own = asyncio.run(main())
    assert written == {"ok": None} and stored["session_id"] == "s1"
    assert loaded == {"ok": own | {"session_id": "s7"}}
    assert calls == ["s7", "s8"]


# --- memory


def store_in_a_cycle():
    """A PythonSessionStore whose store object refers back to it, and a weak reference to the store."""

    class Store:
        pass

    store = Store()
    store.python_store = native.PythonSessionStore(store, None)
    return store.python_store, weakref.ref(store)


def test_a_store_referring_back_to_its_instance_is_collected():
    gc.collect()
    python_store, gone = store_in_a_cycle()
    del python_store
    gc.collect()
    assert gone() is None


def test_an_extracted_handle_keeps_the_store_alive_until_released():
    gc.collect()
    python_store, gone = store_in_a_cycle()
    assert probe.extract_store("session_store", python_store, keep=True) == "PythonSessionStore"
    del python_store
    gc.collect()
    assert gone() is not None
    probe.release_kept_stores()
    gc.collect()
    assert gone() is None


# --- the Python face


def test_signature_doc_and_what_the_class_leaves_out():
    Store = native.PythonSessionStore
    assert Store.__text_signature__ == "(store, event_loop)"
    assert str(inspect.signature(Store)) == "(store, event_loop)"
    assert Store.__doc__ == "Python-visible callback-backed session store handle."
    assert Store.list_run_page.__text_signature__ == native.SqliteSessionStore.list_run_page.__text_signature__
    instance = Store(store=object(), event_loop=None)
    for name in ["append_run_allocated", "migrate", "claim_hitl_resume", "open", "in_memory", "commit_run_evidence"]:
        assert not hasattr(instance, name), name
    with pytest.raises(TypeError):
        Store(object())
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (Store,), {})
