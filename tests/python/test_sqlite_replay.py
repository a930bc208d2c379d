import asyncio
import json
import shutil
import subprocess
import time
from pathlib import Path

import pytest

import quorvantis._native as native
from quorvantis import errors

Log = native.SqliteReplayEventLog
Archive = native.SqliteStreamArchive
TS = "2026-01-02T03:04:05Z"
DATA = Path(__file__).resolve().parents[1] / "data" / "stream"


def event(sequence, scope="s", kind="heartbeat"):
    return {"scope": scope, "sequence": sequence, "timestamp": TS, "event": {"kind": kind}}


def cursor(sequence, scope="s", family="replay_event"):
    return {"family": family, "scope": scope, "sequence": sequence}


def record(sequence, text="hello"):
    return {"sequence": sequence, "event": {"kind": "run_complete", "run_id": "r", "output": text}}


def golden_messages():
    return [json.loads(line) for line in (DATA / "display_projection.jsonl").read_text().splitlines()]


def run(coroutine):
    return asyncio.run(coroutine)


def test_replay_log_append_and_replay():
    log = Log.in_memory()

    async def main():
        for sequence in range(1, 6):
            await log.append("s", event(sequence))
        await log.append("s", event(1))
        with pytest.raises(errors.StateError, match="^stream operation failed: replay event conflict for scope s "
                                                    "at sequence 1$"):
            await log.append("s", dict(event(1), timestamp="2026-01-02T03:04:06Z"))
        assert [e["sequence"] for e in await log.replay_after("s")] == [1, 2, 3, 4, 5]
        assert [e["sequence"] for e in await log.replay_after("s", cursor(3))] == [4, 5]
        assert [e["sequence"] for e in await log.replay_after("s", cursor(1), 2)] == [2, 3]
        assert await log.replay_after("s", limit=0) == []
        with pytest.raises(errors.StateError, match="^invalid replay cursor: cursor family display does not match "
                                                    "requested family replay_event$"):
            await log.replay_after("s", cursor(1, family="display"))
        # Stored under the scope it was appended to, whatever scope it names.
        await log.append("other", event(7, scope="s"))
        assert [e["sequence"] for e in await log.replay_after("other")] == [7]
        assert [e["sequence"] for e in await log.replay_after("s")] == [1, 2, 3, 4, 5]
        assert await Log.in_memory().replay_after("s") == []

    run(main())


def test_replay_log_snapshots():
    log = Log.in_memory()

    async def main():
        assert await log.compact_snapshot("s") == {"revision": 0, "scope": "s"}
        saved = {"scope": "s", "revision": 4, "cursor": cursor(4), "metadata": {"note": 1}}
        await log.save_snapshot("s", saved)
        assert await log.compact_snapshot("s") == saved
        with pytest.raises(errors.StateError, match="^invalid replay cursor: snapshot scope t does not match "
                                                    "requested scope s$"):
            await log.save_snapshot("s", {"scope": "t", "revision": 1})
        with pytest.raises(errors.StateError, match="snapshot scope <missing> does not match requested scope s"):
            await log.save_snapshot("s", {"revision": 1})
        assert await log.compact_snapshot("s") == saved

    run(main())


@pytest.mark.parametrize(
    "call, error, text, note",
    [
        (lambda log: log.replay_after("s", {}), ValueError, "invalid replay cursor: ", None),
        (lambda log: log.replay_after("s", {}, -1), OverflowError, None, "limit"),
        (lambda log: log.append("s", {"sequence": 1}), ValueError, "invalid replay event: ", None),
        (lambda log: log.append(1, event(1)), TypeError, None, "scope"),
        (lambda log: log.save_snapshot("s", []), ValueError, "invalid replay snapshot: ", None),
    ],
)
def test_replay_log_errors_at_the_call(call, error, text, note):
    async def main():
        with pytest.raises(error) as raised:
            call(Log.in_memory())
        if text:
            assert str(raised.value).startswith(text)
        assert getattr(raised.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)

    run(main())


def test_archive_raw_records_and_display_messages():
    archive = Archive.in_memory()

    async def main():
        await archive.append_raw_records("s", "r", [record(1), record(2)])
        await archive.append_raw_records("s", "r", [record(2), record(3)])
        assert [r["sequence"] for r in await archive.replay_raw_after("s", "r")] == [1, 2, 3]
        with pytest.raises(errors.StateError, match="^stream operation failed: raw stream record conflict for "
                                                    "session s run r at sequence 3$"):
            await archive.append_raw_records("s", "r", [record(4), record(3, "changed")])
        assert [r["sequence"] for r in await archive.replay_raw_after("s", "r")] == [1, 2, 3]
        raw_cursor = {"family": "raw_runtime", "scope": "run:r", "sequence": 1}
        assert [r["sequence"] for r in await archive.replay_raw_after("s", "r", raw_cursor)] == [2, 3]
        with pytest.raises(errors.StateError, match="^invalid replay cursor: "):
            await archive.replay_raw_after("s", "r", dict(raw_cursor, scope="r"))

        assert await archive.cursor_range("d") is None
        messages = golden_messages()
        picked = [dict(messages[0], sequence=n) for n in (3, 5, 9)]
        await archive.append_display_messages("d", picked)
        assert await archive.cursor_range("d") == {"first": cursor(3, "d", "display"),
                                                   "last": cursor(9, "d", "display")}
        assert [m["sequence"] for m in await archive.replay_display_after("d", cursor(3, "d", "display"))] == [5, 9]

        assert await archive.latest_snapshot("d") is None
        await archive.append_snapshot("d", {"scope": "d", "revision": 1})
        await archive.append_snapshot("d", {"scope": "d", "revision": 2})
        assert await archive.latest_snapshot("d") == {"revision": 2, "scope": "d"}

    run(main())


def test_golden_display_messages_round_trip():
    archive = Archive.in_memory()
    messages = golden_messages()

    # One scope each: the golden has several messages of one record at one sequence, and the archive
    # keys a scope's messages by sequence.
    async def main():
        back = []
        for index, message in enumerate(messages):
            await archive.append_display_messages(f"golden-{index}", [message])
            back += await archive.replay_display_after(f"golden-{index}")
        return back

    assert run(main()) == messages


def test_archive_errors_at_the_call():
    async def main():
        archive = Archive.in_memory()
        with pytest.raises(ValueError, match="^invalid display messages: "):
            archive.append_display_messages("d", golden_messages()[0])
        with pytest.raises(ValueError, match="^invalid raw stream records: "):
            archive.append_raw_records("s", "r", {"sequence": 1})
        with pytest.raises(TypeError) as raised:
            archive.replay_raw_after("s", 5)
        assert raised.value.__notes__ == ["while processing 'run_id'"]
        return await archive.replay_display_after("d")

    assert run(main()) == []


def test_one_file_shared_by_log_archive_and_store(tmp_path):
    path = str(tmp_path / "shared.db")
    log, archive, store = Log(path), Archive.open(path), native.SqliteSessionStore(path)

    async def main():
        await log.append("d", event(1, "d"))
        before = await log.compact_snapshot("d")
        await archive.append_snapshot("d", {"scope": "d", "revision": 9})
        assert await log.compact_snapshot("d") == before
        await archive.append_raw_records("s", "r", [record(1), record(2)])
        assert [r["sequence"] for r in await Archive(path).replay_raw_after("s", "r")] == [1, 2]
        return store

    run(main())
    if shutil.which("sqlite3"):
        out = subprocess.run(["sqlite3", path, "SELECT count(*) FROM stream_records"], capture_output=True,
                             text=True)
        if out.returncode == 0:
            assert out.stdout.strip() == "2"


def test_opening_and_class():
    for cls in (Log, Archive):
        with pytest.raises(ValueError, match="^stream operation failed: session store failed: "):
            cls.open("/nonexistent-dir/x/y.db")
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Sub", (cls,), {})
        with pytest.raises(TypeError) as raised:
            cls(1)
        assert raised.value.__notes__ == ["while processing 'path'"]
    assert Log.replay_after.__text_signature__ == "($self, scope, cursor=None, limit=None)"
    assert Archive.replay_raw_after.__text_signature__ == "($self, session_id, run_id, cursor=None)"
    assert Log.__doc__ == "Python-visible SQLite-backed replay event log handle."
    assert Archive.__doc__ == "Python-visible SQLite-backed stream archive handle."
    assert Log.open.__doc__ == "Open or create a SQLite replay event log and apply native migrations."
    assert Archive.in_memory.__doc__ == "Open an in-memory SQLite stream archive for deterministic tests."


@pytest.mark.skipif(shutil.which("sqlite3") is None, reason="needs the sqlite3 tool")
def test_waiting_snapshots_do_not_stall_the_runtime(tmp_path):
    path = tmp_path / "locked.db"
    log = Log(str(path))
    holder = subprocess.Popen(["sqlite3", str(path)], stdin=subprocess.PIPE, text=True)
    try:
        holder.stdin.write("BEGIN IMMEDIATE;\n")
        holder.stdin.flush()
        time.sleep(0.3)

        async def main():
            saves = [asyncio.ensure_future(log.save_snapshot("s", {"scope": "s", "revision": n})) for n in range(4)]
            start = time.monotonic()
            assert await native.sleep_echo(1, 10) == 1
            elapsed = time.monotonic() - start
            holder.stdin.write("ROLLBACK;\n")
            holder.stdin.flush()
            await asyncio.gather(*saves, return_exceptions=True)
            return elapsed

        assert run(main()) < 2.0
    finally:
        holder.stdin.close()
        holder.kill()
        holder.wait()
