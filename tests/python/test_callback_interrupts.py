"""Python callbacks that raise what is no Exception: KeyboardInterrupt, SystemExit or another
BaseException. Nothing crashes. KeyboardInterrupt and SystemExit raised in a callback's coroutine
end the caller's `asyncio.run` as they would from any task of its loop, whether the coroutine
raised at once or after a suspension; raised by a plain callable, and any other BaseException
anywhere, they are the callback's failure, mapped as each kind maps an exception."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from fresh_interpreter import fresh_environment

pytest.importorskip("_quorvantis_testing")

SCRIPT = Path(__file__).resolve().parent / "raising_callbacks.py"

# The exception's display text, as every mapping quotes it.
TEXTS = {
    "ValueError": "ValueError: boom",
    "KeyboardInterrupt": "KeyboardInterrupt: boom",
    "SystemExit": "SystemExit: 3",
    "Interruption": "Interruption: boom",
}

# What each kind makes of a callback's exception, given its type name and display text.
MAPPINGS = {
    "tool": lambda name, text: {"kind": "execution", "message": text, "error": f"tool t failed: {text}"},
    "function_model": lambda name, text: f"ModelError: transport failed: {text}",
    "capability": lambda name, text: f"AgentError: capability error: python capability c on_run_start failed: {text}",
    "output_function": lambda name, text: f"AgentError: capability error: {name}: {text}",
    "output_validator": lambda name, text: f"AgentError: capability error: {name}: {text}",
    "dynamic_toolset": lambda name, text: (
        f"AgentError: capability error: toolset docs failed: python toolset prepare failed: {text}"),
    "prepared_toolset": lambda name, text: (
        "AgentError: capability error: toolset kit_prepared failed: python prepared toolset callback failed: "
        f"{text}"),
    "session_store": lambda name, text: {
        "error": {"kind": "failed", "message": f"session store failed: load_session failed: {text}"}},
    "environment": lambda name, text: {"error": {"kind": "provider_failed", "message": f"stat failed: {text}"}},
    "media_uploader": lambda name, text: {"error": text},
}

INTERRUPTS = {"KeyboardInterrupt": "KeyboardInterrupt", "SystemExit": "SystemExit(3)"}


def what_the_tool_returned(outcome):
    """The model's answer is the tool return it was given; the fields that carry the exception."""
    returned = json.loads(outcome)
    return {key: returned[key] for key in ["kind", "message", "error"]}


@pytest.mark.parametrize("kind", list(MAPPINGS))
def test_every_kind_of_callback_survives_every_kind_of_exception(kind):
    finished = subprocess.run([sys.executable, str(SCRIPT), kind], capture_output=True, text=True, timeout=120,
                              env=fresh_environment())
    assert finished.returncode == 0, finished.stderr[-3000:]
    cases = [json.loads(line) for line in finished.stdout.splitlines()]
    assert {(case["exception"], case["mode"]) for case in cases} == {
        (exception, mode) for exception in TEXTS for mode in ["at once", "after a suspension", "plain"]}
    for case in cases:
        exception, mode = case["exception"], case["mode"]
        if exception in INTERRUPTS and mode != "plain":
            assert case == {"exception": exception, "mode": mode, "raised": INTERRUPTS[exception]}
            continue
        assert "raised" not in case, case
        outcome = what_the_tool_returned(case["outcome"]) if kind == "tool" else case["outcome"]
        assert outcome == MAPPINGS[kind](exception, TEXTS[exception]), case
