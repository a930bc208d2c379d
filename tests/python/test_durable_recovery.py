"""Durable runs whose process is killed: once the dead owner's lease has run out, a fresh process on
the same file finds no run left running or queued, resumes a waiting run of that session, and an
approved tool never runs twice. Resume refusals write nothing."""

import asyncio
import datetime
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import quorvantis._native as native
from quorvantis import errors
import outside_sqlite
from fresh_interpreter import fresh_environment
from test_durable_chain import WORKER, runs_of, worker

LEASE_SECONDS = 30
ORPHANED = {"code": "admission_lease_expired", "message": "interrupted after host lease expired"}


def killed_at_marker(path, session_id, action, argument, marker):
    """Starts the worker and kills it once it has marked `marker` as started."""
    child = subprocess.Popen([sys.executable, WORKER, str(path), session_id, action, argument, "1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=fresh_environment())
    deadline = time.monotonic() + 60
    while "started" not in open(marker).read():
        assert child.poll() is None, child.stderr.read().decode()
        assert time.monotonic() < deadline
        time.sleep(0.05)
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    os.remove(marker)


def tool_runs(path):
    log = f"{path}.tool"
    return open(log).read().count("ran") if os.path.exists(log) else 0


def test_runs_of_a_killed_process_are_recovered_once_their_lease_is_over(tmp_path):
    # An ordinary run killed inside its second model call, behind an earlier run that waits for approval.
    ordinary, sid_a = tmp_path / "ordinary.db", "session-ordinary"
    earlier = worker(ordinary, sid_a, "run")
    open(f"{ordinary}.stall_model", "w").close()
    killed_at_marker(ordinary, sid_a, "run", "free", f"{ordinary}.stall_model")

    # A resume killed while its approved tool is inside its effect.
    resumed, sid_b = tmp_path / "resumed.db", "session-resumed"
    waiting = worker(resumed, sid_b, "run")
    open(f"{resumed}.stall", "w").close()
    killed_at_marker(resumed, sid_b, "resume", waiting["run_id"], f"{resumed}.stall")
    for path in (ordinary, resumed):
        age_owners(path, LEASE_SECONDS + 1)

    # The session of the killed ordinary run admits the resume of its waiting run.
    done = worker(ordinary, sid_a, "resume", earlier["run_id"])
    assert done["status"] == "completed" and tool_runs(ordinary) == 1
    runs = runs_of(ordinary, sid_a)
    [dead] = [r for r in runs.values() if r["run_id"] not in (earlier["run_id"], done["run_id"])]
    assert (dead["status"], dead["terminal_error"]) == ("cancelled", ORPHANED)

    # The killed resume may have started its effect: the waiting run is closed, never run again.
    with pytest.raises(AssertionError, match="is not waiting"):
        worker(resumed, sid_b, "resume", waiting["run_id"])
    runs = runs_of(resumed, sid_b)
    assert tool_runs(resumed) == 0 and len(runs) == 2
    assert {r["status"] for r in runs.values()} == {"cancelled"}
    continuation = [r for r in runs.values() if r["run_id"] != waiting["run_id"]][0]
    assert continuation["terminal_error"] == ORPHANED
    effect = {"phase": "started", "outcome": "indeterminate"}
    assert all(r["metadata"]["quorvantis.continuation.effect"] == effect for r in runs.values())

    for path in (ordinary, resumed):
        rows = outside_sqlite.query(path, "SELECT json_extract(record, '$.payload.status') FROM run_records")
        assert not {status for (status,) in rows} & {"queued", "starting", "running"}


def preflight_claim(path, session_id, run_id, claim_id, age_seconds):
    """A resume claim left in preflight by an owner `age_seconds` ago."""
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - age_seconds))
    claim = {"claim_id": claim_id, "session_id": session_id, "run_id": run_id, "state": "preflight",
             "created_at": created}
    envelope = {"schema": "quorvantis.session.hitl_resume_claim", "version": 1, "payload": claim}
    outside_sqlite.run(path, ("INSERT INTO hitl_resume_claims (session_id, run_id, claim_id, record, created_at) "
                              "VALUES (?, ?, ?, ?, ?)", (session_id, run_id, claim_id, json.dumps(envelope), created)))


def table_counts(path):
    tables = ("session_records", "run_records", "hitl_resume_claims", "run_admissions", "run_admission_receipts",
              "host_event_publication_outbox")
    counted = outside_sqlite.run(path, *((f"SELECT COUNT(*), group_concat(record) FROM {table}", ())
                                         for table in tables))
    return {table: row for table, [row] in zip(tables, counted)}


def claims_and_admissions(path):
    """How many resume claims and run admissions the file holds."""
    counted = outside_sqlite.run(path, ("SELECT COUNT(*) FROM hitl_resume_claims", ()),
                                 ("SELECT COUNT(*) FROM run_admissions", ()))
    return [count for [(count,)] in counted]


def test_resume_refusals_write_nothing_and_a_dead_preflight_claim_is_taken_over(tmp_path):
    path, sid = tmp_path / "store.db", "session-claims"
    resumed = worker(path, sid, "run")
    worker(path, sid, "resume", resumed["run_id"])
    waiting = worker(path, sid, "run")
    rid = waiting["run_id"]
    [approval] = waiting["approvals"]
    other = worker(path, "session-other", "run")
    preflight_claim(path, sid, rid, "claim-live", 0)

    async def refusals():
        loop = asyncio.get_running_loop()

        async def tool(context, arguments):
            return "ok"

        runtime = native.AgentRuntime(native.FunctionModel(lambda messages, info: "x", loop),
                                      tools=[native.PythonTool("a", None, {"type": "object"}, tool, loop)],
                                      approval_required_tools=["a"], durable_session_id=sid,
                                      session_store=native.SqliteSessionStore(str(path)))
        cases = [  # run id, approvals, message, code
            (rid, {approval: True}, f"session store failed: run {rid} already has an active resume claim", None),
            (rid, {"approval-unknown": True}, "unknown approval tool call id: approval-unknown",
             "incompatible_interaction"),
            (resumed["run_id"], {resumed["approvals"][0]: True},
             f"invalid durable continuation evidence: run {resumed['run_id']} is not waiting", None),
            (other["run_id"], {other["approvals"][0]: True},
             f"session record not found: {sid}:{other['run_id']}", None),
        ]
        for run_id, approvals, message, code in cases:
            with pytest.raises(errors.StateError) as raised:
                await runtime.resume_after_hitl_by_id(sid, run_id, approvals=approvals)
            assert (str(raised.value), raised.value.code) == (message, code)
        with pytest.raises(errors.StateError, match=f"^durable runtime is bound to session {sid}, not session-other$"):
            await runtime.resume_after_hitl_by_id("session-other", other["run_id"], approvals={approval: True})

    before = table_counts(path)
    asyncio.run(refusals())
    assert table_counts(path) == before

    # The same claim, left by an owner gone longer than a lease lasts, no longer holds the run.
    outside_sqlite.run(path, ("DELETE FROM hitl_resume_claims", ()))
    preflight_claim(path, sid, rid, "claim-dead", LEASE_SECONDS + 5)
    done = worker(path, sid, "resume", rid)
    assert done["status"] == "completed" and tool_runs(path) == 2
    assert runs_of(path, sid)[rid]["output_preview"] == "resumed in " + done["run_id"]


def earlier(text, seconds):
    """A stored time `seconds` earlier, in the form it was stored in."""
    head = datetime.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S") - datetime.timedelta(seconds=seconds)
    return head.strftime("%Y-%m-%dT%H:%M:%S") + text[19:]


def age_owners(path, seconds):
    """Moves the leases, resume claims and run updates of the file `seconds` into the past, as if
    that long had passed since their owners last wrote them."""
    updates = []
    for table, column, field, key in (("run_admissions", "lease_expires_at", "lease_expires_at", "session_id"),
                                      ("hitl_resume_claims", "created_at", "created_at", "claim_id"),
                                      ("run_records", "updated_at", "updated_at", "run_id")):
        for identity, stored, record in outside_sqlite.query(path, f"SELECT {key}, {column}, record FROM {table}"):
            envelope = json.loads(record)
            envelope["payload"][field] = earlier(envelope["payload"][field], seconds)
            updates.append((f"UPDATE {table} SET {column} = ?, record = ? WHERE {key} = ?",
                            (earlier(stored, seconds), json.dumps(envelope, separators=(",", ":")), identity)))
    outside_sqlite.run(path, *updates)


@pytest.mark.parametrize("step", ["claimed", "admitted"])
def test_a_resume_killed_before_its_effect_is_taken_up_again_once_its_owner_is_gone(tmp_path, step):
    path, sid = tmp_path / "store.db", "session-" + step
    waiting = worker(path, sid, "run")
    rid = waiting["run_id"]
    with open(f"{path}.hold", "w") as hold:
        hold.write(step + "\n")
    killed_at_marker(path, sid, "resume", rid, f"{path}.hold")
    runs = runs_of(path, sid)
    assert len(runs) == (1 if step == "claimed" else 2) and tool_runs(path) == 0

    # Until its lease or claim runs out, the dead owner cannot be told from a live one.
    before = table_counts(path)
    with pytest.raises(AssertionError, match=f"session store failed: run {rid} already has an active resume claim"):
        worker(path, sid, "resume", rid)
    assert table_counts(path) == before

    age_owners(path, LEASE_SECONDS + 1)
    done = worker(path, sid, "resume", rid)
    assert done["status"] == "completed" and tool_runs(path) == 1
    runs = runs_of(path, sid)
    assert runs[rid]["output_preview"] == "resumed in " + done["run_id"]
    assert runs[done["run_id"]]["restore_from_run_id"] == rid
    dead = [r for r in runs.values() if r["run_id"] not in (rid, done["run_id"])]
    assert [(r["status"], r["terminal_error"]) for r in dead] == ([] if step == "claimed" else [("cancelled", ORPHANED)])
    assert claims_and_admissions(path) == [0, 0]


def test_opening_the_file_ends_a_continuation_whose_owner_died(tmp_path):
    # Killed right after its admission: the continuation is queued under a lease nobody renews.
    path, sid = tmp_path / "store.db", "session-open"
    waiting = worker(path, sid, "run")
    with open(f"{path}.hold", "w") as hold:
        hold.write("admitted\n")
    killed_at_marker(path, sid, "resume", waiting["run_id"], f"{path}.hold")
    age_owners(path, LEASE_SECONDS + 1)

    native.SqliteSessionStore(str(path))  # no run, no resume: only the open
    runs = runs_of(path, sid)
    [continuation] = [r for r in runs.values() if r["run_id"] != waiting["run_id"]]
    assert (continuation["status"], continuation["terminal_error"]) == ("cancelled", ORPHANED)
    assert runs[waiting["run_id"]]["status"] == "waiting"
    assert claims_and_admissions(path) == [0, 0]


def left_running(path, session_id):
    """An ordinary run of the session killed inside its second model call, and the file aged as if
    a lease's length had passed since: the run, as its killed process left it. Read from outside:
    opening the store would end the run at once, its owner being gone."""
    open(f"{path}.stall_model", "w").close()
    killed_at_marker(path, session_id, "run", "free", f"{path}.stall_model")
    [(run_id, status)] = outside_sqlite.query(
        path, "SELECT run_id, json_extract(record, '$.payload.status') FROM run_records")
    dead = {"run_id": run_id, "status": status}
    assert dead["status"] == "running"
    age_owners(path, LEASE_SECONDS)
    return dead


def test_the_next_run_of_a_session_ends_the_run_a_killed_process_left_running(tmp_path):
    path, sid = tmp_path / "store.db", "session-next"
    dead = left_running(path, sid)
    done = worker(path, sid, "run", "free")
    runs = runs_of(path, sid)
    assert (runs[done["run_id"]]["status"], done["output"]) == ("completed", "free")
    assert (runs[dead["run_id"]]["status"], runs[dead["run_id"]]["terminal_error"]) == ("cancelled", ORPHANED)


def test_opening_the_file_ends_the_run_a_killed_process_left_in_a_session_nobody_runs_again(tmp_path):
    path, sid = tmp_path / "store.db", "session-abandoned"
    dead = left_running(path, sid)

    async def reopened():
        store = native.SqliteSessionStore(str(path))  # no run, no resume: only the open
        # The open hands the work to the background; it is done within moments.
        for _ in range(1200):
            [run] = await store.list_runs(sid)
            if run["status"] != "running":
                break
            await asyncio.sleep(0.05)
        return run, await store.load_session(sid)

    run, session = asyncio.run(reopened())
    assert (run["run_id"], run["status"], run["terminal_error"]) == (dead["run_id"], "cancelled", ORPHANED)
    assert session.get("active_run_id") is None and session["head_run_id"] == dead["run_id"]
    rows = outside_sqlite.query(path, "SELECT json_extract(record, '$.payload.status') FROM run_records")
    assert not {status for (status,) in rows} & {"queued", "starting", "running"}
