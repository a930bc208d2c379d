import asyncio
import copy
import json
import shutil
import subprocess
from pathlib import Path

import pytest

import quorvantis._native as native
from quorvantis import errors

DATA = Path(__file__).resolve().parents[1] / "data" / "session"
WAITING = json.loads((DATA / "waiting_run.json").read_text())
EVIDENCE = json.loads((DATA / "evidence_commit.json").read_text())
TS = "2026-01-01T00:00:00Z"


def checkpoint(checkpoint_id="ckpt_1", run_step=2, run_id="r1"):
    return copy.deepcopy(dict(EVIDENCE["checkpoints"][0], checkpoint_id=checkpoint_id, run_id=run_id,
                              run_step=run_step))


def stream_record(sequence, output="done"):
    return {"sequence": sequence, "event": {"kind": "run_complete", "run_id": "r1", "output": output}}


async def waiting_store(path=None):
    store = native.SqliteSessionStore(path) if path else native.SqliteSessionStore.in_memory()
    await store.save_session(WAITING["session"])
    await store.append_run(WAITING["run"])
    for approval in WAITING["approvals"]:
        await store.append_approval(approval)
    return store


def test_checkpoints():
    async def main():
        store = await waiting_store()
        await store.append_checkpoint("s1", checkpoint())
        await store.append_checkpoint("s1", checkpoint())
        [stored] = await store.load_checkpoints("s1", "r1")
        assert stored["checkpoint_id"] == "ckpt_1" and list(stored) == sorted(stored)
        with pytest.raises(errors.StateError, match="^session store failed: checkpoint conflict for session s1 "):
            await store.append_checkpoint("s1", checkpoint(run_step=3))
        with pytest.raises(errors.StateError, match="^session record not found: s1:r9$"):
            await store.append_checkpoint("s1", checkpoint(run_id="r9"))

        class Wrapped:
            def to_dict(self):
                return checkpoint("ckpt_2")

        await store.append_checkpoint("s1", Wrapped())
        assert [c["checkpoint_id"] for c in await store.load_checkpoints("s1", "r1")] == ["ckpt_1", "ckpt_2"]
        assert await store.load_checkpoints("s1", "none") == []

        class Broken:
            def to_dict(self):
                raise KeyError("gone")

        with pytest.raises(KeyError):
            store.append_checkpoint("s1", Broken())
        with pytest.raises(TypeError) as raised:
            store.append_checkpoint(1, {"missing": True})
        assert raised.value.__notes__ == ["while processing 'session_id'"]
        incomplete = checkpoint()
        del incomplete["run_id"]
        with pytest.raises(ValueError, match="^invalid checkpoint: "):
            store.append_checkpoint("s1", incomplete)

        # The commit form creates what is missing.
        await store.commit_checkpoint("s2", checkpoint(run_id="r5"))
        assert (await store.load_run("s2", "r5"))["run_id"] == "r5"

    asyncio.run(main())


def test_stream_records_and_cursors(tmp_path):
    path = str(tmp_path / "records.db")

    async def main():
        store = await waiting_store(path)
        await store.append_stream_records("s1", "r1", [stream_record(n) for n in range(10)])
        await store.append_stream_records("s1", "r1", [stream_record(3)])
        assert [r["sequence"] for r in await store.replay_stream_records("s1", "r1")] == list(range(10))
        assert [r["sequence"] for r in await store.replay_stream_records("s1", "r1", 3)] == list(range(4, 10))
        assert await store.replay_stream_records("s1", "r1", after_sequence=9) == []
        assert [r["sequence"] for r in await store.replay_stream_records("s1", "r1", 0)] == list(range(1, 10))
        with pytest.raises(errors.StateError, match="stream record conflict for session s1 run r1 at sequence 3"):
            await store.append_stream_records("s1", "r1", [stream_record(3, "changed")])
        for bad, error in [(-1, OverflowError), ("3", TypeError)]:
            with pytest.raises(error) as raised:
                store.replay_stream_records("s1", "r1", bad)
            assert raised.value.__notes__ == ["while processing 'after_sequence'"]
        with pytest.raises(ValueError, match="^invalid stream records: "):
            store.append_stream_records("s1", "r1", {})
        # The run carries the latest raw cursor; an older one is refused.
        run = await store.load_run("s1", "r1")
        cursor = run["stream_cursors"][0]
        await store.save_stream_cursor("s1", "r1", cursor)
        with pytest.raises(errors.StateError, match="^session store failed: "):
            older = dict(cursor["position"], sequence=cursor["position"]["sequence"] - 1)
            await store.save_stream_cursor("s1", "r1", dict(cursor, position=older))
        with pytest.raises(errors.StateError, match="^session store failed: "):
            await store.save_stream_cursor("s1", "r1", dict(cursor, position=dict(cursor["position"], scope="run:x")))

    asyncio.run(main())
    if shutil.which("sqlite3"):
        out = subprocess.run(["sqlite3", path, "SELECT count(*) FROM stream_records"], capture_output=True, text=True)
        assert out.stdout.strip() == "10"


def test_approvals_and_deferred_tools():
    async def main():
        store = await waiting_store()
        second = dict(WAITING["approvals"][0], approval_id="a0")
        await store.append_approval(second)
        assert [a["approval_id"] for a in await store.load_approvals("s1", "r1")] == ["a1", "a0"]
        deferred = copy.deepcopy(EVIDENCE["deferred_tools"][0])
        await store.append_deferred_tool(deferred)
        assert [d["deferred_id"] for d in await store.load_deferred_tools("s1", "r1")] == ["d1"]
        assert await store.load_approvals("s1", "none") == [] and await store.load_deferred_tools("s1", "none") == []
        with pytest.raises(ValueError, match="^invalid approval record: "):
            store.append_approval({"approval_id": "x"})
        with pytest.raises(ValueError, match="^invalid deferred tool record: "):
            store.append_deferred_tool([])

    asyncio.run(main())


def claim(claim_id="c1", state="preflight", **fields):
    return {"claim_id": claim_id, "session_id": "s1", "run_id": "r1", "state": state, "created_at": TS, **fields}


def test_resume_claims():
    async def main():
        store = await waiting_store()
        failed = "^session store failed: "
        for bad in [claim(state="admitted"), claim(claim_id="   ")]:
            with pytest.raises(errors.StateError, match=failed + "invalid HITL preflight claim$"):
                await store.claim_hitl_resume(bad)
        incomplete = claim()
        del incomplete["created_at"]
        with pytest.raises(ValueError, match="^invalid HITL resume claim: "):
            store.claim_hitl_resume(incomplete)
        with pytest.raises(errors.StateError, match="^session record not found: resume claim for r1$"):
            await store.mark_hitl_resume_started("s1", "r1", "c1")
        await store.release_hitl_resume_claim("s1", "r1", "c1")

        await store.claim_hitl_resume(claim())
        await store.claim_hitl_resume(claim())
        with pytest.raises(errors.StateError, match="already has an active resume claim$"):
            await store.claim_hitl_resume(claim("c2"))
        with pytest.raises(errors.StateError, match=failed + "resume claim conflict for run r1$"):
            await store.mark_hitl_resume_started("s1", "r1", "c2")
        await store.mark_hitl_resume_started("s1", "r1", "c1")
        with pytest.raises(errors.StateError, match="cannot be released$"):
            await store.release_hitl_resume_claim("s1", "r1", "c1")

        other = await waiting_store()
        await other.update_run_status("s1", "r1", "completed")
        with pytest.raises(errors.StateError, match="is not waiting$"):
            await other.claim_hitl_resume(claim())

    asyncio.run(main())


@pytest.mark.skipif(shutil.which("sqlite3") is None, reason="needs the sqlite3 tool")
def test_evidence_commit_and_publication_outbox(tmp_path):
    path = str(tmp_path / "evidence.db")

    def count(table):
        return subprocess.run(["sqlite3", path, f"SELECT count(*) FROM {table}"], capture_output=True,
                              text=True).stdout.strip()

    async def main():
        store = native.SqliteSessionStore(path)
        # The fixture's own run step, without the update of an earlier run it also carries.
        await store.save_session(WAITING["session"])
        commit = dict(copy.deepcopy(EVIDENCE), related_run_updates=[])
        first = await store.commit_run_evidence(commit)
        records_after_first = count("stream_records")
        assert await store.commit_run_evidence(copy.deepcopy(commit)) == first
        assert count("stream_records") == records_after_first
        changed = copy.deepcopy(commit)
        changed["run"]["status"] = "completed"
        changed["run"]["output_preview"] = "different"
        with pytest.raises(errors.StateError, match="run evidence conflict for session s1 and run r1$"):
            await store.commit_run_evidence(changed)

        pending = await store.pending_stream_publications("s1")
        assert await store.pending_stream_publications("nobody") == []
        if pending:
            publication = pending[0]["publication_id"]
            await store.acknowledge_stream_publication(publication, "archive")
            [entry] = [p for p in await store.pending_stream_publications("s1") if p["publication_id"] == publication]
            assert entry["archive_pending"] is False
            await store.acknowledge_stream_publication(publication, target="replay")
            assert all(p["publication_id"] != publication for p in await store.pending_stream_publications("s1"))
        await store.acknowledge_stream_publication("unknown", "archive")
        with pytest.raises(ValueError, match="^invalid publication target: "):
            store.acknowledge_stream_publication("p", "Archive")
        with pytest.raises(TypeError) as raised:
            store.acknowledge_stream_publication("p", 1)
        assert raised.value.__notes__ == ["while processing 'target'"]
        return pending

    assert asyncio.run(main()), "the fixture's commit names publication targets"
