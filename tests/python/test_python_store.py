"""A session store written in Python, reached through the session-store interface as the durable
runtime reaches it: the calls its methods get, how their results read, and how their exceptions
become store errors."""

import asyncio
import threading

import pytest

probe = pytest.importorskip("_quorvantis_testing")

from quorvantis._native import PythonSessionStore  # noqa: E402

TS = "2026-01-02T03:04:05Z"
REFUSED = "session store failed: session store does not support agent session management"


def session(session_id="s1"):
    return {"session_id": session_id, "created_at": TS, "updated_at": TS,
            "state": {"agent_id": "main", "started_at": TS}}


def run(run_id="r1", sequence=None):
    record = {"session_id": "s1", "run_id": run_id, "conversation_id": "c1", "created_at": TS, "updated_at": TS}
    if sequence is not None:
        record["sequence_no"] = sequence
    return record


class DictStore:
    """Keeps what it is given in dicts and records every call with its positional arguments."""

    def __init__(self):
        self.calls = []
        self.sessions = {}
        self.runs = {}

    def _record(self, name, args):
        self.calls.append((name, args))

    def save_session(self, record):
        self._record("save_session", (record,))
        self.sessions[record["session_id"]] = record

    def load_session(self, session_id):
        self._record("load_session", (session_id,))
        if session_id not in self.sessions:
            raise KeyError(f"unknown session {session_id}")
        return self.sessions[session_id]

    def list_sessions(self, filter):
        self._record("list_sessions", (filter,))
        return list(self.sessions.values())

    def list_session_page(self, query):
        self._record("list_session_page", (query,))
        return {"sessions": list(self.sessions.values()), "hasMore": False}

    def update_session_status(self, session_id, status):
        self._record("update_session_status", (session_id, status))
        return {"ignored": True}

    def append_run(self, record):
        self._record("append_run", (record,))
        self.runs[record["run_id"]] = record
        return False

    def load_run(self, session_id, run_id):
        self._record("load_run", (session_id, run_id))
        return self.runs[run_id]

    def list_runs(self, session_id):
        self._record("list_runs", (session_id,))
        return list(self.runs.values())

    def list_recent_runs(self, session_id, limit):
        self._record("list_recent_runs", (session_id, limit))
        return list(self.runs.values())

    def list_run_page(self, session_id, query):
        self._record("list_run_page", (session_id, query))
        return {"runs": list(self.runs.values()), "nextKey": {"sequenceNo": 7}, "hasMore": True}

    def update_run_status(self, session_id, run_id, status, output_preview):
        self._record("update_run_status", (session_id, run_id, status, output_preview))


class CoroutineDictStore(DictStore):
    """The same store with every method a coroutine."""


for _name in [name for name in vars(DictStore) if not name.startswith("_")]:
    def _wrap(plain):
        async def method(self, *args):
            return plain(self, *args)
        return method
    setattr(CoroutineDictStore, _name, _wrap(getattr(DictStore, _name)))


async def call(store, operation, arguments=None, **options):
    """Runs `operation` on the store's adapter as the runtime would, through the class's instance."""
    adapter = PythonSessionStore(store, asyncio.get_running_loop())
    return await probe.session_store_call(adapter, operation, arguments, **options)


def run_on(store, operation, arguments=None, **options):
    return asyncio.run(call(store, operation, arguments, **options))


def stored():
    """A store holding session s1 and five runs."""
    store = DictStore()
    store.sessions["s1"] = session()
    for i in range(5):
        store.runs[f"r{i}"] = run(f"r{i}")
    return store


STORES = pytest.mark.parametrize("kind", [DictStore, CoroutineDictStore], ids=["plain", "coroutine"])

# (operation, arguments, the Python call it makes)
CALLS = [
    ("save_session", {"record": session()}, ("save_session", (session(),))),
    ("load_session", {"session_id": "s1"}, ("load_session", ("s1",))),
    ("list_sessions", {}, ("list_sessions", ({"limit": None, "profile": None, "status": None, "workspace": None},))),
    ("list_sessions", {"limit": 2, "status": "archived", "profile": "p", "workspace": "w"},
     ("list_sessions", ({"limit": 2, "profile": "p", "status": "archived", "workspace": "w"},))),
    ("list_session_page", {"limit": 5}, ("list_session_page", ({"after": None, "limit": 5},))),
    ("list_session_page", {"limit": 5, "after_session_id": "s0", "after_updated_at": "2026-01-02T05:04:05+02:00"},
     ("list_session_page", ({"after": {"sessionId": "s0", "updatedAt": TS}, "limit": 5},))),
    ("update_session_status", {"session_id": "s1", "status": "archived"}, ("update_session_status", ("s1", "archived"))),
    ("append_run", {"record": run("r9")}, ("append_run", (run("r9"),))),
    ("load_run", {"session_id": "s1", "run_id": "r1"}, ("load_run", ("s1", "r1"))),
    ("list_runs", {"session_id": "s1"}, ("list_runs", ("s1",))),
    ("list_recent_runs", {"session_id": "s1", "limit": 3}, ("list_recent_runs", ("s1", 3))),
    ("list_run_page", {"session_id": "s1", "limit": 3}, ("list_run_page", ("s1", {"before": None, "limit": 3}))),
    ("list_run_page", {"session_id": "s1", "limit": 3, "before_sequence": 42},
     ("list_run_page", ("s1", {"before": {"sequenceNo": 42}, "limit": 3}))),
    ("update_run_status", {"session_id": "s1", "run_id": "r1", "status": "running"},
     ("update_run_status", ("s1", "r1", "running", None))),
    ("update_run_status", {"session_id": "s1", "run_id": "r1", "status": "completed", "output_preview": "done"},
     ("update_run_status", ("s1", "r1", "completed", "done"))),
]


@STORES
@pytest.mark.parametrize("operation, arguments, python_call", CALLS)
def test_each_operation_calls_its_method_positionally(kind, operation, arguments, python_call):
    store = kind()
    store.sessions["s1"] = session()
    store.runs["r1"] = run()
    result = run_on(store, operation, arguments)
    assert "ok" in result, result
    [(name, args)] = store.calls
    assert (name, len(args)) == (python_call[0], len(python_call[1]))
    for got, want in zip(args, python_call[1]):
        if isinstance(want, dict) and "session_id" in want:
            # A record as the native writer gives it: its fields and the defaults it fills in.
            assert want.items() <= got.items()
        else:
            assert (type(got), got) == (type(want), want)


def test_records_round_trip_and_lists_are_taken_as_given():
    store = stored()
    assert run_on(store, "save_session", {"record": session("s2")}) == {"ok": None}
    assert run_on(store, "load_session", {"session_id": "s2"}) == {"ok": store.sessions["s2"]}
    recent = run_on(store, "list_recent_runs", {"session_id": "s1", "limit": 3})
    assert [r["run_id"] for r in recent["ok"]] == ["r0", "r1", "r2", "r3", "r4"]


RUN_PAGES = [
    ({"runs": [run()], "hasMore": False}, {"ok": {"hasMore": False, "nextKey": None}}),
    ({"runs": [run()], "nextKey": None, "hasMore": True}, {"ok": {"hasMore": True, "nextKey": None}}),
    ({"runs": [], "nextKey": {"sequenceNo": 3}, "hasMore": True}, {"ok": {"hasMore": True, "nextKey": {"sequenceNo": 3}}}),
    ({"runs": [], "hasMore": False, "cursor": 1},
     {"error": {"kind": "failed", "message": "session store failed: list_run_page failed: ValueError: invalid "
                "list_run_page result: unknown field `cursor`, expected one of `runs`, `nextKey`, `hasMore`"}}),
    ({"runs": [], "nextKey": {"sequenceNo": 3, "x": 1}, "hasMore": True},
     {"error": {"kind": "failed", "message": "session store failed: list_run_page failed: ValueError: invalid "
                "list_run_page result: unknown field `x`, expected `sequenceNo`"}}),
]


class Answering:
    """Answers every call of `method` with `value`, or raises it when it is an exception; counts them."""

    def __init__(self, method, value):
        self.calls = 0

        def answer(*args):
            self.calls += 1
            if isinstance(value, BaseException):
                raise value
            return value
        setattr(self, method, answer)


@pytest.mark.parametrize("page, expected", RUN_PAGES)
def test_run_pages_read_strictly(page, expected):
    result = run_on(Answering("list_run_page", page), "list_run_page", {"session_id": "s1", "limit": 3})
    if "ok" in result:
        result["ok"].pop("runs")
    assert result == expected


@pytest.mark.parametrize("updated_at, expected", [
    ("2026-01-02T05:04:05+02:00", {"sessionId": "s7", "updatedAt": TS}),
    ("yesterday", None),
])
def test_session_page_next_key_is_read_in_utc(updated_at, expected):
    import datetime
    page = {"sessions": [session()], "nextKey": {"updatedAt": updated_at, "sessionId": "s7"}, "hasMore": True}
    result = run_on(Answering("list_session_page", page), "list_session_page", {"limit": 2})
    if expected is None:
        assert result == {"error": {"kind": "failed",
                                    "message": "session store failed: list_session_page returned an invalid updatedAt"}}
        return
    assert result["ok"]["nextKey"] == expected
    parsed = datetime.datetime.fromisoformat(result["ok"]["nextKey"]["updatedAt"])
    assert parsed == datetime.datetime.fromisoformat(updated_at)


ERRORS = [
    ("load_session", KeyError("unknown session s9"), "not_found", "session record not found: KeyError: 'unknown session s9'"),
    ("load_session", LookupError("Session NOT FOUND"), "not_found", "session record not found: LookupError: Session NOT FOUND"),
    ("save_session", RuntimeError("disk full"), "failed", "session store failed: save_session failed: RuntimeError: disk full"),
    ("load_session", None, "failed", "session store failed: load_session failed: ValueError: invalid load_session "
     "result: invalid type: null, expected struct SessionRecord"),
    # A record that does not read is never an absent one, whatever its text says.
    ("load_session", {**session(), "status": "not found"}, "failed", None),
]


@pytest.mark.parametrize("method, answer, kind, message", ERRORS)
def test_exceptions_and_unreadable_results_become_store_errors(method, answer, kind, message):
    arguments = {"record": session()} if method == "save_session" else {"session_id": "s1"}
    result = run_on(Answering(method, answer), method, arguments)
    assert result["error"]["kind"] == kind
    if message:
        assert result["error"]["message"] == message
    else:
        assert result["error"]["message"].startswith(
            "session store failed: load_session failed: ValueError: invalid load_session result: unknown variant")


DEFAULT_SLOTS = [
    "commit_run_evidence_fenced", "append_replay_events_fenced", "commit_checkpoint_fenced", "start_hitl_resume_effect",
    "abort_admitted_hitl_resume", "enqueue_host_event_publications", "pending_host_event_publications",
    "materialize_host_event_publications", "replay_host_events", "host_event_fence", "create_session_idempotent",
    "create_session_idempotent_with_host_events", "load_session_mutation_receipt", "update_managed_session",
    "update_managed_session_with_host_events", "acquire_session_deletion_fence", "tombstone_session",
    "tombstone_session_idempotent_with_host_events", "session_continuation_fence", "acquire_run_admission",
    "load_run_admission_receipt", "heartbeat_run_admission", "release_run_admission", "update_run_status_fenced",
    "finalize_run_admission", "load_run_admission", "reconcile_expired_run_admissions", "renew_unowned_run",
    "hold_unowned_run", "admit_run_control",
    "load_run_control_intent", "list_run_control_intents", "advance_run_control_intent",
    "reconcile_run_control_intent", "load_control_receipt", "reserve_control_receipt", "update_control_receipt_state",
    "drain_background_subagent_operations", "record_background_subagent_acceptance",
    "update_background_subagent_execution", "heartbeat_background_subagent", "commit_background_subagent_terminal",
    "load_background_subagent_artifact", "expire_background_subagent_retention", "record_background_subagent_terminal",
    "load_background_subagent", "list_background_subagents", "list_pending_background_subagents",
    "claim_background_subagent_delivery", "acknowledge_background_subagent_delivery",
    "release_background_subagent_delivery", "acquire_background_subagent_continuation",
    "reconcile_background_subagents",
]


def test_the_slots_a_python_store_does_not_serve_refuse_without_calling_it():
    class Everything:
        called = []

        def __getattr__(self, name):
            self.called.append(name)
            return lambda *args: None

    store = Everything()
    assert len(DEFAULT_SLOTS) == 53
    for operation in DEFAULT_SLOTS:
        assert run_on(store, operation) == {"error": {"kind": "failed", "message": REFUSED}}, operation
    assert store.called == []


def test_a_missing_method_fails_only_its_operation_and_plain_stores_need_no_running_loop():
    class NoPage(DictStore):
        list_session_page = property(lambda self: (_ for _ in ()).throw(AttributeError("no list_session_page")))

    store = NoPage()
    store.sessions["s1"] = session()
    idle = asyncio.new_event_loop()  # never run: plain methods do not need it

    async def main():
        adapter = PythonSessionStore(store, idle)
        page = await probe.session_store_call(adapter, "list_session_page", {"limit": 1})
        return page, await probe.session_store_call(adapter, "load_session", {"session_id": "s1"})

    try:
        page, loaded = asyncio.run(main())
    finally:
        idle.close()
    assert page == {"error": {"kind": "failed", "message": "session store failed: list_session_page failed: "
                              "AttributeError: no list_session_page"}}
    assert loaded["ok"]["session_id"] == "s1"


class Slow:
    def __init__(self):
        self.calls = 0
        self.cancelled = 0

    async def load_session(self, session_id):
        self.calls += 1
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        return session()


def test_dropping_a_waiting_operation_cancels_its_coroutine_once():
    store = Slow()

    async def main():
        result = await call(store, "load_session", {"session_id": "s1"}, abandon_after_ms=100)
        await asyncio.sleep(0.05)
        return result

    assert asyncio.run(main()) == "abandoned"
    assert (store.calls, store.cancelled) == (1, 1)


def test_a_finished_operation_cancels_nothing_and_an_unpolled_one_calls_nothing():
    store = CoroutineDictStore()
    store.sessions["s1"] = session()

    async def main():
        result = await call(store, "load_session", {"session_id": "s1"}, abandon_after_ms=2_000)
        await asyncio.sleep(0.05)
        return result

    assert asyncio.run(main())["ok"]["session_id"] == "s1"
    slow = Slow()
    assert run_on(slow, "load_session", {"session_id": "s1"}, unstarted=True) == "dropped"
    assert (slow.calls, slow.cancelled) == (0, 0)


class WithToDict:
    def __init__(self, value):
        self.value = value

    def to_dict(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def test_record_arguments_read_through_to_dict_or_as_given():
    from quorvantis._native import SqliteSessionStore

    store = SqliteSessionStore.in_memory()

    async def main():
        await store.save_session(WithToDict(session("s1")))
        await store.save_session(session("s2"))
        return [(await store.load_session(i))["session_id"] for i in ("s1", "s2")]

    assert asyncio.run(main()) == ["s1", "s2"]
    with pytest.raises(ValueError) as error:
        store.save_session(None)
    assert str(error.value) == "invalid session record: invalid type: null, expected struct SessionRecord"
    raised = LookupError("no record")
    with pytest.raises(LookupError) as error:
        store.save_session(WithToDict(raised))
    assert error.value is raised


def test_a_result_holding_objects_anywhere_reads_as_its_plain_form():
    # Plain dicts and lists are read as they are; an object, a tuple or a dict subclass at any depth
    # goes through the package's `_jsonify` and reads the same.
    plain = session()
    plain["metadata"] = {"tags": ["a", "b"], "count": 1, "ratio": 0.5, "on": True, "none": None}
    nested = session()
    nested["state"] = WithToDict(dict(plain["state"]))
    nested["metadata"] = {"tags": ("a", "b"), "count": 1, "ratio": 0.5, "on": True, "none": None}
    subclassed = session()
    subclassed["metadata"] = type("Metadata", (dict,), {})(plain["metadata"])
    results = []
    for returned in (plain, nested, subclassed):
        store = DictStore()
        store.sessions["s1"] = returned
        results.append(run_on(store, "load_session", {"session_id": "s1"}))
    assert results[0]["ok"]["metadata"] == plain["metadata"]
    assert results[1] == results[0]
    assert results[2] == results[0]
