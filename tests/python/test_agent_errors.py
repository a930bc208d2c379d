"""What the agent classes share at the call: human decisions read for a resume, bus messages,
control receipts and the coded error of a control with no live run."""

import datetime
import subprocess
import sys
import textwrap

import pytest

from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")


def approved(**parts):
    return {"approved": True, "decided_by": None, "reason": None, "metadata": {}, **parts}


def denied(**parts):
    return {"approved": False, "decided_by": None, "reason": None, "metadata": {}, **parts}


@pytest.mark.parametrize(
    "approvals, deferred_results, expected",
    [
        (None, None, {"approvals": {}, "deferred_results": []}),
        ({"call_1": True}, None, {"approvals": {"call_1": approved()}, "deferred_results": []}),
        ({"call_1": False}, None, {"approvals": {"call_1": denied(reason="denied")}, "deferred_results": []}),
        (
            {"call_2": {"approved": True, "decided_by": "ann", "reason": "fine", "override_arguments": {"x": 2},
                        "metadata": {"ticket": 7}, "comment": "ignored"},
             "call_1": False},
            None,
            {"approvals": {"call_1": denied(reason="denied"),
                           "call_2": approved(decided_by="ann", reason="fine", override_arguments={"x": 2},
                                              metadata={"ticket": 7})},
             "deferred_results": []},
        ),
        # A denied call never runs: its override is dropped.
        ({"c": {"approved": False, "reason": "no", "override_arguments": {"x": 1}}}, None,
         {"approvals": {"c": denied(reason="no")}, "deferred_results": []}),
        # An approval's null override is an override, kept as null.
        ({"c": {"approved": True, "override_arguments": None}}, None,
         {"approvals": {"c": approved(override_arguments=None)}, "deferred_results": []}),
        ({"c": {"approved": True, "decided_by": 42, "reason": ["x"]}}, None,
         {"approvals": {"c": approved()}, "deferred_results": []}),
        ({}, {"results": []}, {"approvals": {}, "deferred_results": []}),
        (
            None,
            {"results": [{"deferred_id": "d1", "status": "completed", "response": {"rows": 3},
                          "metadata": {"by": "job"}},
                         {"deferred_id": "d2", "status": "failed"}]},
            {"approvals": {},
             "deferred_results": [
                 {"deferred_id": "d1", "status": "completed", "response": {"rows": 3}, "metadata": {"by": "job"}},
                 {"deferred_id": "d2", "status": "failed", "response": None, "metadata": {}}]},
        ),
    ],
)
def test_decisions_read_into_their_native_record(approvals, deferred_results, expected):
    assert probe.parse_hitl_results(approvals, deferred_results) == expected


@pytest.mark.parametrize(
    "approvals, deferred_results, error, message",
    [
        (["call_1"], None, ValueError, "approvals must be a mapping"),
        ("call_1", None, ValueError, "approvals must be a mapping"),
        ({"c": None}, None, ValueError, "approval decision must be a bool or mapping"),
        ({"c": "yes"}, None, ValueError, "approval decision must be a bool or mapping"),
        ({"c": 1}, None, ValueError, "approval decision must be a bool or mapping"),
        ({"c": {"approved": "yes"}}, None, ValueError, "approval decision mappings must include approved: bool"),
        ({"c": {"reason": "no"}}, None, ValueError, "approval decision mappings must include approved: bool"),
        ({"c": {"approved": True, "metadata": None}}, None, ValueError, "approval metadata must be an object"),
        ({"c": {"approved": False, "metadata": [1]}}, None, ValueError, "approval metadata must be an object"),
        (None, {"results": [{"deferred_id": "d1"}]}, ValueError,
         "invalid deferred_results payload: missing field `status`"),
        (None, {"results": [{"deferred_id": "d1", "status": "done"}]}, ValueError,
         "invalid deferred_results payload: unknown variant `done`, expected one of `pending`, `running`, "
         "`waiting`, `completed`, `failed`, `cancelled`"),
        # Only the first malformed argument is reported.
        ([1], {"results": 3}, ValueError, "approvals must be a mapping"),
        ({"c": True}, {1, 2}, TypeError, "Object of type set is not JSON serializable"),
    ],
)
def test_malformed_decisions_are_refused_at_the_call(approvals, deferred_results, error, message):
    with pytest.raises(error) as caught:
        probe.parse_hitl_results(approvals, deferred_results)
    assert type(caught.value) is error
    assert str(caught.value) == message


class Dumped:
    def model_dump(self):
        return {"id": "m1", "content": {"text": "hi"}, "source": "ops", "target": "worker",
                "timestamp": "2026-01-02T03:04:05Z", "metadata": {"k": 1}}


def test_bus_messages_are_read_from_their_json_form():
    assert probe.parse_bus_message(Dumped()) == {
        "id": "m1", "content": {"text": "hi"}, "source": "ops", "target": "worker",
        "timestamp": "2026-01-02T03:04:05Z", "metadata": {"k": 1}}

    before = datetime.datetime.now(datetime.timezone.utc)
    message = probe.parse_bus_message({"id": "m2", "content": "hello", "source": "ops"})
    after = datetime.datetime.now(datetime.timezone.utc)
    stamp = message.pop("timestamp")
    assert message == {"id": "m2", "content": "hello", "source": "ops"}
    assert stamp.endswith("Z")
    # Whole seconds: the fraction's width varies with the clock's value.
    assert before.replace(microsecond=0) <= datetime.datetime.fromisoformat(stamp[:19] + "+00:00") <= after

    for value in (None, {"id": "m3", "content": "x"}):
        with pytest.raises(ValueError, match=r"^invalid bus message: "):
            probe.parse_bus_message(value)


def test_control_receipts_become_sorted_dicts():
    pending = probe.control_receipt_to_py("steer-1", "steering", "pending_delivery", "run-1", None)
    assert pending == {"delivery_state": "pending_delivery", "id": "steer-1", "kind": "steering",
                       "pending_delivery": True, "run_id": "run-1", "session_id": None}
    applied = probe.control_receipt_to_py("interrupt", "interrupt", "applied", "run-1", "s-1")
    assert applied == {"delivery_state": "applied", "id": "interrupt", "kind": "interrupt",
                       "pending_delivery": False, "run_id": "run-1", "session_id": "s-1"}
    assert list(pending) == sorted(pending) and list(applied) == sorted(applied)


def test_a_control_without_a_live_run_raises_a_coded_state_error():
    with pytest.raises(errors.StateError) as caught:
        probe.state_error_with_code()
    assert str(caught.value) == "no active run for session"
    assert caught.value.code == "no_active_run"

    code = textwrap.dedent(
        """
        import quorvantis.errors
        import _quorvantis_testing as probe
        del quorvantis.errors.StateError
        try:
            probe.state_error_with_code()
        except BaseException as error:
            print(type(error).__name__, error, sep=": ")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "RuntimeError: no active run for session\n"
