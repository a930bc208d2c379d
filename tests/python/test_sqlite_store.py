import asyncio
import inspect
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

import quorvantis._native as native
from quorvantis import errors
from fresh_interpreter import fresh_environment

Store = native.SqliteSessionStore
TS = "2026-01-02T03:04:05Z"
LATEST = "20260725_000019_transcript_host_events"


def session(session_id="s1", **fields):
    return {"session_id": session_id, "created_at": TS, "updated_at": TS, **fields}


def run(run_id="r1", session_id="s1", **fields):
    return {"session_id": session_id, "run_id": run_id, "conversation_id": "c1", "created_at": TS,
            "updated_at": TS, **fields}


def sqlite3_tool(path, sql):
    return subprocess.run(["sqlite3", str(path), sql], capture_output=True, text=True, check=True).stdout


needs_sqlite3_tool = pytest.mark.skipif(shutil.which("sqlite3") is None, reason="needs the sqlite3 tool")


@needs_sqlite3_tool
def test_migration_status_and_migrate(tmp_path):
    path = tmp_path / "new.db"
    status = Store.migration_status(str(path))
    assert path.exists()
    assert list(status) == ["applied", "current", "latest_migration", "migration_table_exists", "pending"]
    assert status["applied"] == [] and status["current"] is False and status["migration_table_exists"] is False
    assert status["latest_migration"] == LATEST
    ids = [m["id"] for m in status["pending"]]
    assert len(ids) == 19 and ids[-1] == LATEST and ids == sorted(ids)
    assert all(list(m) == ["checksum", "description", "id"] and m["checksum"].startswith("fnv1a64:")
               for m in status["pending"])

    assert Store.migrate(str(path)) == ids
    assert Store.migrate(str(path)) == []
    status = Store.migration_status(str(path))
    assert status["current"] is True and status["pending"] == []
    stored = dict(line.split("|") for line in
                  sqlite3_tool(path, "SELECT id, checksum FROM quorvantis_schema_migrations").splitlines())
    assert {m["id"]: m["checksum"] for m in status["applied"]} == stored
    assert sqlite3_tool(path, "SELECT COUNT(*), COUNT(checksum) FROM quorvantis_schema_migrations").strip() == "19|19"
    assert sqlite3_tool(path, "PRAGMA journal_mode").strip() == "wal"


def test_opening(tmp_path):
    path = str(tmp_path / "shared.db")
    first, second = Store(path), Store.open(path)

    async def shared():
        await first.save_session(session())
        return await second.load_session("s1")

    assert asyncio.run(shared())["session_id"] == "s1"

    async def private():
        await Store.in_memory().save_session(session())
        await Store.in_memory().load_session("s1")

    with pytest.raises(errors.StateError, match="^session record not found: s1$"):
        asyncio.run(private())

    for bad in [123, pathlib.Path(path)]:
        with pytest.raises(TypeError) as raised:
            Store.open(bad)
        assert raised.value.__notes__ == ["while processing 'path'"]
    with pytest.raises(TypeError):
        Store.open()
    with pytest.raises(ValueError, match="^session store failed: "):
        Store.open(str(tmp_path / "missing" / "dir.db"))


PATH_TAKERS = [
    (Store, "path"),
    (Store.open, "path"),
    (Store.migrate, "path"),
    (Store.migration_status, "path"),
    (native.SqliteReplayEventLog, "path"),
    (native.SqliteReplayEventLog.open, "path"),
    (native.SqliteStreamArchive, "path"),
    (native.SqliteStreamArchive.open, "path"),
    (lambda path: native.ProviderModel.codex_oauth("m", auth_file=path), "auth_file"),
    (lambda path: native.oauth_provider_status("codex", path), "auth_file"),
    (lambda path: native.oauth_provider_redacted_record("codex", path), "auth_file"),
]


@pytest.mark.parametrize("take, parameter", PATH_TAKERS)
def test_a_path_holding_a_nul_is_refused_before_anything_is_opened(tmp_path, take, parameter):
    """Cut at the NUL, the path would name the file `a` in the same directory."""
    with pytest.raises(ValueError) as raised:
        take(str(tmp_path / "a\0b.sqlite3"))
    assert str(raised.value) == "embedded null byte"
    assert raised.value.__notes__ == [f"while processing '{parameter}'"]
    assert list(tmp_path.iterdir()) == []


@needs_sqlite3_tool
def test_a_future_migration_is_refused(tmp_path):
    path = tmp_path / "future.db"
    Store.migrate(str(path))
    sqlite3_tool(path, "INSERT INTO quorvantis_schema_migrations (id, description, applied_at) "
                       "VALUES ('29990101_000099_future', 'future', '2999-01-01T00:00:00Z')")
    with pytest.raises(ValueError, match="database contains unsupported future migration 29990101_000099_future"):
        Store.open(str(path))


@needs_sqlite3_tool
def test_a_file_written_with_the_dropped_artifact_size_migration_opens(tmp_path):
    # Earlier builds added a 20th migration with a table of its own; their files open as they are.
    fixture = pathlib.Path(__file__).parents[1] / "data" / "storage" / "store_at_migration_20.db"
    path = tmp_path / "store.db"
    shutil.copyfile(fixture, path)
    schema = sqlite3_tool(path, ".schema")
    sizes = sqlite3_tool(path, ".dump background_subagent_artifact_sizes")
    status = Store.migration_status(str(path))
    assert status["current"] is True and status["pending"] == [] and status["latest_migration"] == LATEST
    assert [m["id"] for m in status["applied"]][-1] == "20260726_000020_background_artifact_sizes"

    async def read():
        store = Store(str(path))
        return await store.load_session("s1"), await store.list_runs("s1")

    loaded, runs = asyncio.run(read())
    # The fixture's run r2 holds a lease that expired long ago: the open reclaims it like any other.
    assert [r["run_id"] for r in runs] == ["r1", "r2"] and loaded.get("active_run_id") is None
    assert runs[1]["status"] == "cancelled"
    assert Store.migrate(str(path)) == []
    assert sqlite3_tool(path, ".schema") == schema
    assert sqlite3_tool(path, ".dump background_subagent_artifact_sizes") == sizes


def test_sessions_and_runs_round_trip():
    store = Store.in_memory()

    class Record:
        def to_dict(self):
            return session("s2", title="from to_dict", status="archived")

    async def main():
        assert await store.save_session(session()) is None
        await store.save_session(Record())
        loaded = await store.load_session(session_id="s1")
        assert list(loaded) == sorted(loaded)
        assert loaded["namespace_id"] == "local" and loaded["status"] == "active" and loaded["revision"] >= 1
        assert [s["session_id"] for s in await store.list_sessions({"status": "archived"})] == ["s2"]
        ids = [s["session_id"] for s in await store.list_sessions()]
        assert sorted(ids) == ["s1", "s2"] and [s["session_id"] for s in await store.list_sessions(None)] == ids
        await store.update_session_status("s2", "deleted")
        assert (await store.load_session("s2"))["status"] == "deleted"
        await store.save_environment_state("s1", {"provider": "local", "reference": "ref", "revision": "1"})
        assert (await store.load_session("s1"))["environment_state"]["reference"] == "ref"
        await store.save_context_state("s1", (await store.load_session("s1"))["state"])

        first = await store.append_run_allocated(run("r1"))
        assert first["sequence_no"] == 1
        assert await store.append_run(run("r2")) is None
        await store.append_run_allocated(run("r3"))
        assert [r["run_id"] for r in await store.list_runs("s1")] == ["r1", "r2", "r3"]
        assert await store.list_recent_runs("s1", 0) == []
        assert [r["run_id"] for r in await store.list_recent_runs("s1", 2)] == ["r2", "r3"]

        page = await store.list_run_page("s1", 2)
        assert page == await store.list_run_page("s1", 2, None)
        assert list(page) == ["hasMore", "nextKey", "runs"] and page["hasMore"] is True
        assert [r["run_id"] for r in page["runs"]] == ["r3", "r2"]
        last = await store.list_run_page("s1", 2, page["nextKey"]["sequenceNo"])
        # The next key is the page's last run, also on the last page; only an empty first page has none.
        assert last == {"hasMore": False, "nextKey": {"sequenceNo": 1}, "runs": [first]}
        assert await store.list_run_page("s2", 5) == {"hasMore": False, "nextKey": None, "runs": []}
        await store.list_run_page("s1", 200)

        await store.update_run_status("s1", "r1", "completed", "all done")
        assert (await store.load_run("s1", "r1"))["output_preview"] == "all done"
        assert (await store.compact_run_trace("s1", "r1"))["status"] == "completed"
        assert (await store.compact_session_trace("s1"))["session_id"] == "s1"
        assert (await store.resume_snapshot("s1", "r1"))["run"]["run_id"] == "r1"

        with pytest.raises(errors.StateError, match="^session record not found: s1:r9$"):
            await store.load_run("s1", "r9")
        with pytest.raises(errors.StateError, match="^session record not found: s9$"):
            await store.load_session("s9")
        # A failure leaves the store usable.
        assert (await store.load_session("s1"))["session_id"] == "s1"

    asyncio.run(main())


@pytest.mark.parametrize(
    "call, error, text, note",
    [
        (lambda s: s.update_run_status("s", "r", "failed", 7), TypeError, None, "output_preview"),
        (lambda s: s.update_run_status("s", "r", 5), TypeError, None, "status"),
        (lambda s: s.update_run_status("s", "r", "done"), ValueError, "invalid run status: unknown run status: done",
         None),
        (lambda s: s.update_session_status("s", "ACTIVE"), ValueError, "invalid session status: ", None),
        (lambda s: s.list_recent_runs("s", -1), OverflowError, None, "limit"),
        (lambda s: s.list_run_page("s", 10, -1), OverflowError, None, "before_sequence"),
        (lambda s: s.list_run_page("s", 0), ValueError,
         "session store failed: stable page limit must be between 1 and 200", None),
        (lambda s: s.list_run_page("s", 201), ValueError,
         "session store failed: stable page limit must be between 1 and 200", None),
        (lambda s: s.save_session(None), ValueError, "invalid session record: ", None),
        (lambda s: s.append_run({"run_id": "r"}), ValueError, "invalid run record: ", None),
        (lambda s: s.save_context_state("s", 3), ValueError, "invalid context state: ", None),
        (lambda s: s.save_environment_state("s", {}), ValueError, "invalid environment state: ", None),
        (lambda s: s.load_run("s", 1), TypeError, None, "run_id"),
        (lambda s: s.list_sessions([]), ValueError, "session filter must be an object", None),
        (lambda s: s.list_sessions({"status": "ACTIVE"}), ValueError, "invalid session filter status: ", None),
        (lambda s: s.save_session({1, 2}), TypeError, "Object of type set is not JSON serializable", None),
    ],
)
def test_errors_at_the_call(call, error, text, note):
    store = Store.in_memory()

    async def main():
        with pytest.raises(error) as raised:
            call(store)
        if text is not None:
            assert str(raised.value).startswith(text)
        assert getattr(raised.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)

    asyncio.run(main())


def test_session_filter_fields_that_do_not_fit_are_ignored():
    store = Store.in_memory()

    async def main():
        for session_id in ["a", "b", "c"]:
            await store.save_session(session(session_id, profile="p"))
        assert len(await store.list_sessions({"limit": 2})) == 2
        for loose in [{"limit": -1}, {"limit": 5.0}, {"limit": "5"}, {"limit": True}, {"profile": 3},
                      {"status": None, "other": 1}]:
            assert len(await store.list_sessions(loose)) == 3, loose
        assert await store.list_sessions({"profile": "q"}) == []

    asyncio.run(main())


def test_an_awaitable_needs_a_running_loop_and_a_cancelled_future_gets_nothing():
    store = Store.in_memory()
    with pytest.raises(RuntimeError):
        store.save_session(session())

    async def main():
        future = store.save_session(session())
        future.cancel()
        await asyncio.sleep(0.05)
        assert future.cancelled()
        await store.save_session(session("s2"))
        return await store.list_sessions()

    assert "s2" in [s["session_id"] for s in asyncio.run(main())]


@needs_sqlite3_tool
def test_a_locked_database_is_temporarily_unavailable(tmp_path):
    path = tmp_path / "locked.db"
    store = Store.open(str(path))
    # Another process holds the write lock: the tool says so once it has it.
    holder = subprocess.Popen(["sqlite3", "-bail", str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        holder.stdin.write("BEGIN IMMEDIATE;\n.print held\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == "held\n"

        async def write():
            await store.save_session(session())

        # The store waits out its busy timeout first.
        with pytest.raises(errors.StateError, match="^session store temporarily unavailable: "):
            asyncio.run(write())
    finally:
        holder.stdin.close()
        holder.kill()
        holder.wait()


def test_the_module_carries_an_sqlite_of_its_own_that_nothing_else_sees():
    # The system library is never loaded for the module, and no SQLite symbol leaves it, so Python's
    # own `sqlite3` in the same process keeps the system library, and each calls its own.
    probe = ("import ctypes, quorvantis._native as native; "
             "mapped = 'libsqlite3.so' in open('/proc/self/maps').read(); "
             "print(mapped, hasattr(ctypes.CDLL(native.__file__), 'sqlite3_open_v2'))")
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=fresh_environment())
    assert (done.returncode, done.stdout, done.stderr) == (0, "False False\n", "")


def test_signatures_and_class():
    assert inspect.signature(Store) == inspect.Signature(
        [inspect.Parameter("path", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
    assert Store.__doc__ == "Python-visible SQLite-backed session store handle."
    assert Store.load_run.__text_signature__ == "($self, session_id, run_id)"
    assert Store.list_run_page.__text_signature__ == "($self, session_id, limit, before_sequence=None)"
    assert Store.update_run_status.__text_signature__ == "($self, session_id, run_id, status, output_preview=None)"
    for name in ["open", "migrate", "migration_status"]:
        assert str(inspect.signature(getattr(Store, name))) == "(path)"
    assert str(inspect.signature(Store.in_memory)) == "()"
    assert Store.open.__doc__ == "Open or create a SQLite store and apply native migrations."
    methods = ["save_session", "load_session", "list_sessions", "update_session_status", "save_context_state",
               "save_environment_state", "append_run", "append_run_allocated", "load_run", "list_runs",
               "list_recent_runs", "list_run_page", "update_run_status", "compact_run_trace",
               "compact_session_trace", "resume_snapshot"]
    assert all(getattr(Store, name).__doc__ for name in methods)
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (Store,), {})
