"""Checkpoints, resume claims, approvals, deferred tools, stream records, publications, traces and
run evidence through a session store written in Python."""

import asyncio
import copy

import pytest

import quorvantis._native as native

probe = pytest.importorskip("_quorvantis_testing")

from test_python_store import Answering, run_on  # noqa: E402

SAMPLES = probe.store_record_samples()
# A saved state read back keeps its start time; without one the reader stamps the current time.
SAMPLES["context_state"]["started_at"] = "2026-01-02T03:04:05Z"


def sample(kind, **fields):
    return {**copy.deepcopy(SAMPLES[kind]), **fields}


def checkpoint(checkpoint_id):
    return sample("checkpoint", checkpoint_id=checkpoint_id)


def stream_record(sequence):
    return sample("stream_record", sequence=sequence)


SID = {"session_id": "s1"}
RUN = {"session_id": "s1", "run_id": "r1"}


class RecordStore:
    """Keeps what it is given per run and records every call with its positional arguments."""

    def __init__(self):
        self.calls = []
        self.kept = {"checkpoints": [], "approvals": [], "deferred": [], "stream": []}

    def _call(self, name, args):
        self.calls.append((name, args))

    def commit_run_evidence(self, commit):
        self._call("commit_run_evidence", (commit,))
        return commit["run"]

    def commit_checkpoint(self, session_id, checkpoint):
        self._call("commit_checkpoint", (session_id, checkpoint))
        self.kept["checkpoints"].append(checkpoint)

    def claim_hitl_resume(self, claim):
        self._call("claim_hitl_resume", (claim,))
        return False

    def mark_hitl_resume_started(self, session_id, run_id, claim_id):
        self._call("mark_hitl_resume_started", (session_id, run_id, claim_id))

    def release_hitl_resume_claim(self, session_id, run_id, claim_id):
        self._call("release_hitl_resume_claim", (session_id, run_id, claim_id))

    def pending_stream_publications(self, session_id):
        self._call("pending_stream_publications", (session_id,))
        return [SAMPLES["publication"]]

    def acknowledge_stream_publication(self, publication_id, target):
        self._call("acknowledge_stream_publication", (publication_id, target))
        return True

    def save_context_state(self, session_id, state):
        self._call("save_context_state", (session_id, state))

    def save_environment_state(self, session_id, environment_state):
        self._call("save_environment_state", (session_id, environment_state))

    def append_checkpoint(self, session_id, checkpoint):
        self._call("append_checkpoint", (session_id, checkpoint))
        self.kept["checkpoints"].append(checkpoint)

    def load_checkpoints(self, session_id, run_id):
        self._call("load_checkpoints", (session_id, run_id))
        return self.kept["checkpoints"]

    def append_stream_records(self, session_id, run_id, records):
        self._call("append_stream_records", (session_id, run_id, records))
        self.kept["stream"].extend(records)

    def replay_stream_records(self, session_id, run_id, *after):
        self._call("replay_stream_records", (session_id, run_id, *after))
        after_sequence = after[0] if after else None
        return [r for r in self.kept["stream"] if after_sequence is None or r["sequence"] > after_sequence]

    def save_stream_cursor(self, session_id, run_id, cursor):
        self._call("save_stream_cursor", (session_id, run_id, cursor))

    def append_approval(self, record):
        self._call("append_approval", (record,))
        self.kept["approvals"].append(record)

    def load_approvals(self, session_id, run_id):
        self._call("load_approvals", (session_id, run_id))
        return self.kept["approvals"]

    def append_deferred_tool(self, record):
        self._call("append_deferred_tool", (record,))
        self.kept["deferred"].append(record)

    def load_deferred_tools(self, session_id, run_id):
        self._call("load_deferred_tools", (session_id, run_id))
        return self.kept["deferred"]

    def resume_snapshot(self, session_id, run_id):
        self._call("resume_snapshot", (session_id, run_id))
        return SAMPLES["resume_snapshot"]

    def compact_run_trace(self, session_id, run_id):
        self._call("compact_run_trace", (session_id, run_id))
        return SAMPLES["run_trace"]

    def compact_session_trace(self, session_id):
        self._call("compact_session_trace", (session_id,))
        return SAMPLES["session_trace"]


class CoroutineStore(RecordStore):
    """The same store with every method a coroutine."""

    def __getattribute__(self, name):
        method = super().__getattribute__(name)
        if name.startswith("_") or not callable(method):
            return method

        async def coroutine(*args):
            return method(*args)
        return coroutine


CLAIM = sample("claim", claim_id="c1", session_id="s1", run_id="r1")

# (operation, arguments, the Python call it makes)
CALLS = [
    ("commit_run_evidence", {"commit": SAMPLES["evidence_commit"]},
     ("commit_run_evidence", (SAMPLES["evidence_commit"],))),
    ("commit_checkpoint", {**SID, "checkpoint": checkpoint("k1")}, ("commit_checkpoint", ("s1", checkpoint("k1")))),
    ("append_checkpoint", {**SID, "checkpoint": checkpoint("k1")}, ("append_checkpoint", ("s1", checkpoint("k1")))),
    ("claim_hitl_resume", {"claim": CLAIM}, ("claim_hitl_resume", (CLAIM,))),
    ("mark_hitl_resume_started", {**RUN, "claim_id": "c1"}, ("mark_hitl_resume_started", ("s1", "r1", "c1"))),
    ("release_hitl_resume_claim", {**RUN, "claim_id": "c1"}, ("release_hitl_resume_claim", ("s1", "r1", "c1"))),
    ("pending_stream_publications", SID, ("pending_stream_publications", ("s1",))),
    ("acknowledge_stream_publication", {"publication_id": "p1", "target": "archive"},
     ("acknowledge_stream_publication", ("p1", "archive"))),
    ("acknowledge_stream_publication", {"publication_id": "p1", "target": "replay"},
     ("acknowledge_stream_publication", ("p1", "replay"))),
    ("save_context_state", {**SID, "state": SAMPLES["context_state"]},
     ("save_context_state", ("s1", SAMPLES["context_state"]))),
    ("save_environment_state", {**SID, "environment_state": SAMPLES["environment_state"]},
     ("save_environment_state", ("s1", SAMPLES["environment_state"]))),
    ("load_checkpoints", RUN, ("load_checkpoints", ("s1", "r1"))),
    ("append_stream_records", {**RUN, "records": []}, ("append_stream_records", ("s1", "r1", []))),
    ("append_stream_records", {**RUN, "records": [stream_record(1)]},
     ("append_stream_records", ("s1", "r1", [stream_record(1)]))),
    ("replay_stream_records", RUN, ("replay_stream_records", ("s1", "r1"))),
    ("replay_stream_records_after", RUN, ("replay_stream_records", ("s1", "r1", None))),
    ("replay_stream_records_after", {**RUN, "after_sequence": 0}, ("replay_stream_records", ("s1", "r1", 0))),
    ("save_stream_cursor", {**RUN, "cursor": SAMPLES["cursor"]}, ("save_stream_cursor", ("s1", "r1", SAMPLES["cursor"]))),
    ("append_approval", {"record": SAMPLES["approval"]}, ("append_approval", (SAMPLES["approval"],))),
    ("load_approvals", RUN, ("load_approvals", ("s1", "r1"))),
    ("append_deferred_tool", {"record": SAMPLES["deferred_tool"]}, ("append_deferred_tool", (SAMPLES["deferred_tool"],))),
    ("load_deferred_tools", RUN, ("load_deferred_tools", ("s1", "r1"))),
    ("resume_snapshot", RUN, ("resume_snapshot", ("s1", "r1"))),
    ("compact_run_trace", RUN, ("compact_run_trace", ("s1", "r1"))),
    ("compact_session_trace", SID, ("compact_session_trace", ("s1",))),
]


@pytest.mark.parametrize("kind", [RecordStore, CoroutineStore], ids=["plain", "coroutine"])
@pytest.mark.parametrize("operation, arguments, python_call", CALLS)
def test_each_operation_calls_its_method_positionally(kind, operation, arguments, python_call):
    store = kind()
    result = run_on(store, operation, arguments)
    assert "ok" in result, result
    assert store.calls == [python_call]
    assert [type(value) for value in store.calls[0][1]] == [type(value) for value in python_call[1]]
    if operation == "claim_hitl_resume":
        assert sorted(store.calls[0][1][0]) == ["claim_id", "created_at", "run_id", "session_id", "state"]


def test_commit_checkpoint_tries_no_other_method():
    class AppendOnly:
        calls = []

        def append_checkpoint(self, session_id, checkpoint):
            self.calls.append("append_checkpoint")

    store = AppendOnly()
    result = run_on(store, "commit_checkpoint", {**SID, "checkpoint": checkpoint("k1")})
    assert result["error"]["kind"] == "failed"
    assert result["error"]["message"].startswith("session store failed: commit_checkpoint failed: AttributeError: ")
    assert store.calls == []


def test_replay_forms_share_one_method():
    class TwoOnly:
        def replay_stream_records(self, session_id, run_id):
            return []

    class ThirdRequired:
        def replay_stream_records(self, session_id, run_id, after_sequence):
            return []

    class ThirdOptional:
        def replay_stream_records(self, session_id, run_id, after_sequence=None):
            return []

    def outcome(store, operation):
        result = run_on(store, operation, RUN)
        return "ok" if "ok" in result else result["error"]["message"].split(": ")[1]

    assert outcome(TwoOnly(), "replay_stream_records") == "ok"
    assert outcome(TwoOnly(), "replay_stream_records_after").startswith("replay_stream_records failed")
    assert outcome(ThirdRequired(), "replay_stream_records").startswith("replay_stream_records failed")
    assert outcome(ThirdRequired(), "replay_stream_records_after") == "ok"
    assert outcome(ThirdOptional(), "replay_stream_records") == "ok"
    assert outcome(ThirdOptional(), "replay_stream_records_after") == "ok"


def failed(detail):
    return {"error": {"kind": "failed", "message": f"session store failed: {detail}"}}


ENVELOPE = {"schema": "quorvantis.checkpoint", "version": 1, "payload": checkpoint("k1")}
RUN_WITHOUT_ID = {k: v for k, v in SAMPLES["evidence_commit"]["run"].items() if k != "run_id"}

READS = [
    ("load_checkpoints", RUN, None, failed("load_checkpoints failed: ValueError: invalid load_checkpoints result: "
                                           "invalid type: null, expected a sequence")),
    ("pending_stream_publications", SID, None,
     failed("pending_stream_publications failed: ValueError: invalid pending_stream_publications result: "
            "invalid type: null, expected a sequence")),
    ("replay_stream_records", RUN, None, failed("replay_stream_records failed: ValueError: invalid "
                                                "replay_stream_records result: invalid type: null, expected a sequence")),
    ("load_approvals", RUN, [], {"ok": []}),
    ("load_deferred_tools", RUN, [], {"ok": []}),
    ("load_checkpoints", RUN, [checkpoint("k1"), {"checkpoint_id": "k2"}],
     failed("load_checkpoints failed: ValueError: invalid load_checkpoints result: missing field `run_id`")),
    ("load_checkpoints", RUN, [ENVELOPE],
     failed("load_checkpoints failed: ValueError: invalid load_checkpoints result: missing field `checkpoint_id`")),
    ("resume_snapshot", RUN, None, failed("resume_snapshot failed: ValueError: invalid resume_snapshot result: "
                                          "invalid type: null, expected struct SessionResumeSnapshot")),
    ("resume_snapshot", RUN, LookupError("run r1 not found"),
     {"error": {"kind": "not_found", "message": "session record not found: LookupError: run r1 not found"}}),
    ("commit_run_evidence", {"commit": SAMPLES["evidence_commit"]}, RUN_WITHOUT_ID,
     failed("commit_run_evidence failed: ValueError: invalid commit_run_evidence result: missing field `run_id`")),
    ("compact_run_trace", RUN, KeyError("Unknown Run r1"),
     {"error": {"kind": "not_found", "message": "session record not found: KeyError: 'Unknown Run r1'"}}),
]


@pytest.mark.parametrize("operation, arguments, answer, expected", READS)
def test_results_read_whole_or_not_at_all(operation, arguments, answer, expected):
    method = "replay_stream_records" if operation.startswith("replay") else operation
    assert run_on(Answering(method, answer), operation, arguments) == expected


@pytest.mark.parametrize("order, latest", [
    (["k1", "k2", "k3"], "k3"),
    ([], None),
    (["k3", "k2", "k1"], "k1"),
])
def test_latest_checkpoint_is_the_last_one_loaded(order, latest):
    result = run_on(Answering("load_checkpoints", [checkpoint(i) for i in order]), "latest_checkpoint", RUN)
    assert (result["ok"] and result["ok"]["checkpoint_id"]) == latest


@pytest.mark.parametrize("answered, after_sequence", [
    ((1, 2, 3), 2),
    ((4, 1, 3, 2, 5), 2),
    ((1, 2), 5),
    ((1, 2, 3), None),
    ((), 0),
])
def test_the_records_a_store_answers_for_a_bound_reach_the_caller_as_answered(answered, after_sequence):
    """The bound is the store's to apply: records at or below it, and the store's order, are kept."""
    async def main():
        store = Answering("replay_stream_records", [stream_record(s) for s in answered])
        python_store = native.PythonSessionStore(store, asyncio.get_running_loop())
        return await python_store.replay_stream_records("s1", "r1", after_sequence)

    assert [record["sequence"] for record in asyncio.run(main())] == list(answered)


def test_records_read_back_as_written():
    store = CoroutineStore()
    records = [stream_record(s) for s in (1, 2, 3)]
    approval, deferred = SAMPLES["approval"], SAMPLES["deferred_tool"]
    for operation, arguments in [
        ("append_stream_records", {**RUN, "records": records}),
        ("append_checkpoint", {**SID, "checkpoint": checkpoint("k1")}),
        ("commit_checkpoint", {**SID, "checkpoint": checkpoint("k2")}),
        ("append_approval", {"record": approval}),
        ("append_deferred_tool", {"record": deferred}),
    ]:
        assert run_on(store, operation, arguments) == {"ok": None}
    assert run_on(store, "replay_stream_records", RUN) == {"ok": records}
    assert run_on(store, "replay_stream_records_after", {**RUN, "after_sequence": 1}) == {"ok": records[1:]}
    assert run_on(store, "load_checkpoints", RUN) == {"ok": [checkpoint("k1"), checkpoint("k2")]}
    assert run_on(store, "load_approvals", RUN) == {"ok": [approval]}
    assert run_on(store, "load_deferred_tools", RUN) == {"ok": [deferred]}
    commit = SAMPLES["evidence_commit"]
    assert run_on(store, "commit_run_evidence", {"commit": commit}) == {"ok": commit["run"]}
