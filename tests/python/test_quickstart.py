"""The quickstart a new user runs first: without a key on a scripted model, with a key against a
provider (here the loopback stub speaking the Responses protocol), every run kept in a SQLite file."""

import asyncio
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest
import quorvantis._native as native
from fresh_interpreter import fresh_environment

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "quickstart.py"
GOLDEN = ROOT / "tests" / "data" / "quickstart" / "transcript.txt"
STUB = ROOT / "tests" / "http_stub.py"

MASKS = [
    (re.compile(r"session_[0-9a-f-]{36}"), "session_<id>"),
    (re.compile(r"run_[0-9a-f-]{36}"), "run_<id>"),
    (re.compile(r"qv-tool-[0-9a-f]{32}"), "<call-id>"),
    (re.compile(r"^quorvantis \S+$", re.M), "quorvantis <version>"),
]


# How long a quickstart may take before it counts as hung.
QUICKSTART_BOUND = 300


def quickstart(store, returncode=0, **environment):
    out = subprocess.run([sys.executable, str(SCRIPT), str(store)], env=fresh_environment(**environment),
                         capture_output=True, text=True, timeout=QUICKSTART_BOUND)
    assert out.returncode == returncode, out.stdout + out.stderr
    return out


def masked(transcript, store):
    transcript = transcript.replace(str(store), "<store>")
    for pattern, replacement in MASKS:
        transcript = pattern.sub(replacement, transcript)
    return transcript


def sqlite(path, sql):
    return subprocess.run(["sqlite3", str(path), sql], capture_output=True, text=True, check=True).stdout


def session_of(transcript):
    return re.search(r"^session (session_\S+)$", transcript, re.M)[1]


def test_without_a_key_the_scripted_agent_runs_the_four_steps(tmp_path):
    store = tmp_path / "quickstart.sqlite3"
    first = quickstart(store)
    assert first.stderr == ""
    assert masked(first.stdout, store) == GOLDEN.read_text()

    second = quickstart(store).stdout
    assert "2 sessions in the file" in second
    async def sessions_in(path):
        return await native.SqliteSessionStore(str(path)).list_sessions()

    sessions = asyncio.run(sessions_in(store))
    assert sorted(session["session_id"] for session in sessions) == sorted([session_of(first.stdout), session_of(second)])

    # Read from outside: every run of the first session is completed, the one that waited for the
    # approval included, and the run that went on from it names it.
    waiting, continuation = re.search(r"resumed (run_\S+) as (run_\S+):", first.stdout).groups()
    rows = sqlite(store, "SELECT run_id, record ->> '$.payload.status', record ->> '$.payload.output_preview', "
                         "record ->> '$.payload.restore_from_run_id' FROM run_records "
                         f"WHERE session_id = '{session_of(first.stdout)}' ORDER BY sequence_no").splitlines()
    runs = [row.split("|") for row in rows]
    assert [(status, preview) for _, status, preview, _ in runs] == [
        ("completed", "2 + 3 = 5."),
        ("completed", "I answer questions, call the tools you give me, and wait for your approval "
                      "before any tool you mark as needing it."),
        ("completed", f"resumed in {continuation}"),
        ("completed", "The report was sent.")]
    assert [(run_id, restored) for run_id, _, _, restored in runs[2:]] == [(waiting, ""), (continuation, waiting)]
    assert sqlite(store, "SELECT count(*) FROM run_records WHERE record ->> '$.payload.status' = 'completed'") == "8\n"


def test_an_unwritable_store_fails_with_the_errors_class_and_message(tmp_path):
    out = quickstart(tmp_path / "missing" / "dir" / "x.sqlite3", returncode=1)
    assert re.search(r"^failed: \w+: .+", out.stderr, re.M), out.stderr


# --- --ask: the approval decided on a terminal

PROMPT = "? [y/N] "


def ask_on_a_terminal(store, at_the_prompt):
    """Runs the quickstart with --ask on a pseudo-terminal; at the approval prompt `at_the_prompt`
    gets the process and the terminal's descriptor. The exit status and everything it printed."""
    controller, terminal = os.openpty()
    # A job a shell starts in the background ignores Ctrl-C, and so would the quickstart it starts
    # here: a signal handled in this process is back at its default in the child, as it is for a
    # terminal's foreground job.
    ignored = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        process = subprocess.Popen([sys.executable, str(SCRIPT), str(store), "--ask"], env=fresh_environment(),
                                   stdin=terminal, stdout=terminal, stderr=terminal, close_fds=True)
    finally:
        signal.signal(signal.SIGINT, ignored)
    os.close(terminal)
    printed, prompted = b"", False
    try:
        # Until the process lets go of the terminal; the bound only keeps a hang from stalling the
        # suite, and a loaded machine may take long over each step.
        deadline = time.monotonic() + QUICKSTART_BOUND
        while (left := deadline - time.monotonic()) > 0:
            ready, _, _ = select.select([controller], [], [], left)
            if ready:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal's other side closed: the process is done with it
                    chunk = b""
                if not chunk:
                    break
                printed += chunk
            if not prompted and PROMPT.encode() in printed:
                prompted = True
                at_the_prompt(process, controller)
        status = process.wait(timeout=QUICKSTART_BOUND)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(controller)
    text = printed.decode(errors="replace").replace("\r\n", "\n")
    assert prompted, text
    return status, text


def waiting_runs(store):
    return sqlite(store, "SELECT count(*) FROM run_records WHERE record ->> '$.payload.status' = 'waiting'")


def test_one_ctrl_c_at_the_approval_prompt_ends_the_quickstart_cleanly(tmp_path):
    store = tmp_path / "ask.sqlite3"
    status, printed = ask_on_a_terminal(store, lambda process, _: process.send_signal(signal.SIGINT))
    assert status == 130, printed
    assert "Traceback" not in printed
    assert printed.rstrip().endswith("interrupted"), printed
    assert waiting_runs(store) == "1\n"


def test_an_answer_typed_at_the_approval_prompt_decides_it(tmp_path):
    store = tmp_path / "ask.sqlite3"
    status, printed = ask_on_a_terminal(store, lambda _, terminal: os.write(terminal, b"y\n"))
    assert status == 0, printed
    assert "answer  The report was sent." in printed
    assert waiting_runs(store) == "0\n"


# --- a provider key: the same steps against the loopback stub

def sse(events):
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
            "chunks": [{"data": f"event: {event['type']}\ndata: {json.dumps(event)}\n\n"} for event in events]}


def completed(number, item, usage):
    return {"type": "response.completed",
            "response": {"id": f"resp_{number}", "status": "completed", "output": [item], "usage": usage}}


def calling(number, name, arguments):
    item = {"type": "function_call", "id": f"fc_{number}", "call_id": f"call_{number}", "name": name,
            "arguments": json.dumps(arguments)}
    return sse([{"type": "response.created", "response": {"id": f"resp_{number}"}},
                {"type": "response.output_item.done", "output_index": 0, "item": item},
                completed(number, item, {"input_tokens": 40, "output_tokens": 8})])


def saying(number, *pieces):
    message = {"type": "message", "id": f"msg_{number}", "role": "assistant", "status": "completed",
               "content": [{"type": "output_text", "text": "".join(pieces), "annotations": []}]}
    return sse([{"type": "response.created", "response": {"id": f"resp_{number}"}}]
               + [{"type": "response.output_text.delta", "item_id": f"msg_{number}", "delta": piece}
                  for piece in pieces]
               + [{"type": "response.output_item.done", "output_index": 0, "item": message},
                  completed(number, message, {"input_tokens": 50, "output_tokens": 6})])


class Stub:
    def __init__(self, port):
        self.port = port

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data)) as answer:
            return json.loads(answer.read() or b"null")

    def script(self, *responses):
        self.control("/__stub/script", {"path": "/v1/responses", "responses": list(responses)})

    def quickstart(self, store, returncode=0, **environment):
        return quickstart(store, returncode, OPENAI_API_KEY="test-key",
                          OPENAI_BASE_URL=f"http://127.0.0.1:{self.port}/v1", no_proxy="*", **environment)

    def bearers(self):
        return {dict((name.lower(), value) for name, value in request["headers"])["authorization"]
                for request in self.control("/__stub/requests")}


@pytest.fixture
def stub():
    process = subprocess.Popen([sys.executable, str(STUB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield Stub(int(process.stdout.readline().split()[1]))
    finally:
        process.stdin.close()
        process.wait(timeout=10)


def test_with_a_key_the_steps_run_against_the_provider(tmp_path, stub):
    stub.script(calling(1, "add", {"a": 2, "b": 3}), saying(2, "The stub ", "says 5."),
                saying(3, "Streamed ", "by ", "the stub."),
                calling(4, "send_report", {"text": "stub report"}), saying(5, "Stub report sent."))
    store = tmp_path / "provider.sqlite3"
    out = stub.quickstart(store)

    assert "test-key" not in out.stdout + out.stderr
    assert "model   openai:gpt-4.1-mini (key from OPENAI_API_KEY)" in out.stdout
    for line in ['tool    add({"a": 2, "b": 3}) -> 5', "answer  The stub says 5.", "  Streamed by the stub.",
                 'waiting  send_report({"text": "stub report"})', "answer  Stub report sent.",
                 "to try another model, set QUORVANTIS_MODEL"]:
        assert line in out.stdout
    assert len(stub.control("/__stub/requests")) == 5
    assert stub.bearers() == {"Bearer test-key"}
    statuses = sqlite(store, "SELECT record ->> '$.payload.status' FROM run_records").split()
    assert statuses == ["completed"] * 4


def test_a_model_that_does_not_call_the_gated_tool_skips_the_resume(tmp_path, stub):
    stub.script(calling(1, "add", {"a": 2, "b": 3}), saying(2, "5."), saying(3, "Streamed."),
                saying(4, "I would rather not send reports."))
    store = tmp_path / "provider.sqlite3"
    out = stub.quickstart(store).stdout

    assert "  the model did not call send_report, so there is nothing to approve\n" \
           "  answer  I would rather not send reports.\n" in out
    assert "resumed" not in out
    assert sqlite(store, "SELECT record ->> '$.payload.status' FROM run_records").split() == ["completed"] * 3


def test_a_provider_error_that_quotes_the_key_is_printed_without_it(tmp_path, stub):
    stub.script({"status": 401, "headers": [["Content-Type", "application/json"]],
                 "body": json.dumps({"error": {"message": "Incorrect API key provided: test-key.",
                                               "code": "invalid_api_key"}})})
    out = stub.quickstart(tmp_path / "provider.sqlite3", returncode=1)

    assert "test-key" not in out.stdout + out.stderr
    # The engine has taken the key out of the error before the quickstart prints it.
    assert re.search(r"^failed: ModelError: .*401.*Incorrect API key provided: \[REDACTED\]\.", out.stderr, re.M), \
        out.stderr
    assert stub.bearers() == {"Bearer test-key"}


@pytest.mark.parametrize("model, error", [
    ("openai:gpt-4.1", "ValueError: QUORVANTIS_MODEL is openai:gpt-4.1, but OPENAI_API_KEY is not set"),
    # A provider word of the factory's own: its error names the key.
    ("claude:claude-x", "ValueError: missing ANTHROPIC_API_KEY; pass api_key=... or set the environment variable"),
])
def test_a_model_override_without_any_key_fails_naming_the_missing_one(tmp_path, model, error):
    store = tmp_path / "override.sqlite3"
    out = quickstart(store, returncode=1, QUORVANTIS_MODEL=model)
    assert out.stderr.strip() == f"failed: {error}"
    assert "scripted" not in out.stdout
    assert not store.exists()


def test_a_model_override_takes_its_own_providers_key_and_endpoint(tmp_path, stub):
    # The OpenAI key and endpoint must not be sent a model of another provider.
    out = stub.quickstart(tmp_path / "provider.sqlite3", returncode=1, QUORVANTIS_MODEL="anthropic:claude-x")
    assert out.stderr.strip() == "failed: ValueError: QUORVANTIS_MODEL is anthropic:claude-x, " \
                                 "but ANTHROPIC_API_KEY is not set"
    assert stub.control("/__stub/requests") == []

    # A later provider named by the override is the one asked, with its own key, at its own endpoint.
    out = stub.quickstart(tmp_path / "override.sqlite3", returncode=1, QUORVANTIS_MODEL="anthropic:claude-x",
                          ANTHROPIC_API_KEY="anthropic-key", ANTHROPIC_BASE_URL=f"http://127.0.0.1:{stub.port}/anthropic")
    assert "model   anthropic:claude-x (key from ANTHROPIC_API_KEY)" in out.stdout
    requests = stub.control("/__stub/requests")
    assert requests and all(request["path"].startswith("/anthropic/") for request in requests), requests
    assert "Bearer test-key" not in json.dumps(requests)
