"""The quickstart a new user runs first: without a key on a scripted model, with a key against a
provider (here the loopback stub speaking the Responses protocol), every run kept in a SQLite file."""

import asyncio
import json
import re
import subprocess
import sys
import urllib.request
from pathlib import Path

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


def quickstart(store, **environment):
    out = subprocess.run([sys.executable, str(SCRIPT), str(store)], env=fresh_environment(**environment),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def masked(transcript, store):
    transcript = transcript.replace(str(store), "<store>")
    for pattern, replacement in MASKS:
        transcript = pattern.sub(replacement, transcript)
    return transcript


def sqlite(path, sql):
    return subprocess.run(["sqlite3", str(path), sql], capture_output=True, text=True, check=True).stdout


def test_without_a_key_the_scripted_agent_runs_the_four_steps(tmp_path):
    store = tmp_path / "quickstart.sqlite3"
    assert masked(quickstart(store), store) == GOLDEN.read_text()

    second = quickstart(store)
    assert "2 sessions in the file" in second
    async def sessions_in(path):
        return await native.SqliteSessionStore(str(path)).list_sessions()

    sessions = asyncio.run(sessions_in(store))
    ids = {session["session_id"] for session in sessions}
    assert len(ids) == 2 and re.search(r"^session (session_\S+)$", second, re.M)[1] in ids

    # Every run of both sessions is completed, the approved one and its continuation included.
    rows = sqlite(store, "SELECT record ->> '$.payload.status', record ->> '$.payload.output_preview' FROM run_records "
                         "ORDER BY session_id, sequence_no").splitlines()
    assert [row.split("|")[0] for row in rows] == ["completed"] * 8
    assert [row.split("|")[1] for row in rows].count("The report was sent.") == 2


def test_an_unwritable_store_fails_with_the_errors_class_and_message(tmp_path):
    out = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path / "missing" / "dir" / "x.sqlite3")],
                         env=fresh_environment(), capture_output=True, text=True, timeout=120)
    assert out.returncode == 1
    assert re.search(r"^failed: \w+: .+", out.stderr, re.M), out.stderr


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


def test_with_a_key_the_steps_run_against_the_provider(tmp_path):
    stub = subprocess.Popen([sys.executable, str(STUB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(stub.stdout.readline().split()[1])

        def control(path, body=None):
            data = None if body is None else json.dumps(body).encode()
            with urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data)) as answer:
                return json.loads(answer.read() or b"null")

        control("/__stub/script", {"path": "/v1/responses", "responses": [
            calling(1, "add", {"a": 2, "b": 3}), saying(2, "The stub ", "says 5."),
            saying(3, "Streamed ", "by ", "the stub."),
            calling(4, "send_report", {"text": "stub report"}), saying(5, "Stub report sent.")]})
        store = tmp_path / "provider.sqlite3"
        transcript = quickstart(store, OPENAI_API_KEY="test-key", OPENAI_BASE_URL=f"http://127.0.0.1:{port}/v1",
                                no_proxy="*")
        requests = control("/__stub/requests")
    finally:
        stub.stdin.close()
        stub.wait(timeout=10)

    assert "test-key" not in transcript
    assert "model   openai:gpt-4.1-mini (key from OPENAI_API_KEY)" in transcript
    for line in ['tool    add({"a": 2, "b": 3}) -> 5', "answer  The stub says 5.", "  Streamed by the stub.",
                 'waiting  send_report({"text": "stub report"})', "answer  Stub report sent."]:
        assert line in transcript
    assert len(requests) == 5
    assert {dict((name.lower(), value) for name, value in request["headers"])["authorization"]
            for request in requests} == {"Bearer test-key"}
    statuses = sqlite(store, "SELECT record ->> '$.payload.status' FROM run_records").split()
    assert statuses == ["completed"] * 4
