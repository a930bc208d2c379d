"""A durable run stays its owner's while its process lives, however long one model call takes,
however many workers its calls hold and however long the process is paused: another process that
opens the file meanwhile ends nothing, and the run is stored completed. A run whose process was
killed is ended as soon as another process of its host opens the file; one whose owner runs on
another host is judged by its lease alone (ended a lease's length after its last renewal), and
its owner, should it go on, says plainly that another process ended its run.

The scenarios take real time (a 45 s model call; a lease's length), so they start when this module
is collected and run in processes of their own (liveness_scenarios.py) beside the rest of the
suite; the tests wait for their outcomes."""

import atexit
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile

import pytest

from fresh_interpreter import fresh_environment

SCENARIOS = os.path.join(os.path.dirname(__file__), "liveness_scenarios.py")
ORPHANED = {"code": "admission_lease_expired", "message": "interrupted after host lease expired"}
LEASE_SECONDS = 30

_scratch = tempfile.TemporaryDirectory(prefix="durable-liveness-")


def _start(mode):
    path = os.path.join(_scratch.name, mode + ".db")
    return subprocess.Popen([sys.executable, SCENARIOS, mode, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=fresh_environment(), start_new_session=True)


_running = {mode: _start(mode)
            for mode in ("long_call", "killed", "held_workers", "paused", "elsewhere_killed", "elsewhere_paused")}


@atexit.register
def _stop_scenarios():
    for process in _running.values():
        if process.poll() is None:
            os.killpg(process.pid, 9)
            process.wait()
    _scratch.cleanup()


def outcome(mode):
    out, err = _running[mode].communicate(timeout=600)
    assert _running[mode].returncode == 0, err
    return json.loads(out.splitlines()[-1])


def instant(text):
    """An RFC 3339 time as the store writes it ("Z" or "+00:00", up to nine fraction digits)."""
    text = re.sub(r"(\.\d{6})\d+", r"\1", text.replace("Z", "+00:00"))
    return datetime.datetime.fromisoformat(text)


def test_a_run_whose_model_call_outlasts_a_lease_completes_while_others_open_the_file():
    done = outcome("long_call")
    observed = done["observed"]
    assert LEASE_SECONDS < observed.pop("opened_after") < 45, done
    assert observed == {"status": "running", "terminal_error": None}, done
    assert done["owner"] == {"status": "completed", "output": "answer"}, done
    assert done["stored"] == {"status": "completed", "terminal_error": None}, done


def test_the_run_of_a_killed_process_is_ended_as_soon_as_another_process_opens_the_file():
    done = outcome("killed")
    assert (done["status"], done["terminal_error"]) == ("cancelled", ORPHANED), done
    after = instant(done["ended_at"]).timestamp() - done["killed_at"]
    assert after < LEASE_SECONDS / 2, done


def test_a_paused_process_keeps_its_run_while_others_open_the_file():
    done = outcome("paused")
    assert done["observed"] == {"status": "running", "terminal_error": None}, done
    assert done["owner"] == {"status": "completed", "output": "answer"}, done
    assert (done["stored"]["status"], done["stored"]["terminal_error"]) == ("completed", None), done


def outcome_elsewhere(mode):
    done = outcome(mode)
    if "skipped" in done:
        pytest.skip(done["skipped"])
    return done


def test_a_run_owned_on_another_host_is_judged_by_its_lease_alone():
    killed = outcome_elsewhere("elsewhere_killed")
    assert (killed["status"], killed["terminal_error"]) == ("cancelled", ORPHANED), killed
    after = (instant(killed["ended_at"]) - instant(killed["renewed_at"])).total_seconds()
    assert LEASE_SECONDS <= after <= LEASE_SECONDS + 10, killed

    # Paused for longer than its lease, it loses its run; going on, its owner says so plainly.
    paused = outcome_elsewhere("elsewhere_paused")
    assert paused["observed"] == {"status": "cancelled", "terminal_error": ORPHANED}, paused
    stored = paused["stored"]
    assert (stored["status"], stored["terminal_error"]) == ("cancelled", ORPHANED), paused
    said = (f"session run conflict: run {stored['run_id']} was ended by another process after its lease ran out; "
            "the store holds it as cancelled")
    assert paused["owner"] == {"error": f"AgentError executor failed: {said}"}, paused


def test_runs_whose_calls_hold_every_worker_stay_their_owners_while_others_open_the_file():
    done = outcome("held_workers")
    assert LEASE_SECONDS < done["observed"]["opened_after"], done
    assert done["observed"]["seen"] == [[["running", None]]] * 4, done
    assert done["owners"] == [{"status": "completed", "output": "answer"}] * 4, done
    assert done["stored"] == [["completed"]] * 4, done
