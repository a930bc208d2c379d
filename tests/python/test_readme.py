"""The README's Python blocks run as written, in order, as one program, and print what the README
shows after them, so the guide cannot drift from the API. The local-server block runs against the
loopback stub answering both OpenAI protocols."""

import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

from test_quickstart import MASKS, quickstart, saying, stub  # noqa: F401 (the fixture)

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
KEYS = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "QUORVANTIS_MODEL", "LOCAL_MODEL_BASE_URL",
        "LOCAL_MODEL")
LOCAL_TEXT = "Hello from a local server."
LOCAL_MODEL = "HuggingFaceTB/SmolLM2-360M-Instruct"  # the block's model when LOCAL_MODEL is unset


def blocks():
    return [(language, body) for language, body in FENCE.findall(README.read_text())]


def program():
    """The README's Python blocks as one program."""
    python = [body for language, body in blocks() if language == "python"]
    assert python, "the README has no Python block"
    return "\n\n".join(python)


def without_ids(text):
    """The text with each generated id in one form: the README shows a sample id where the program
    prints a new one."""
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


def script_local_server(stub):
    """A local server's answers: Chat Completions whole, Responses streamed in three pieces."""
    chat = {"id": "chatcmpl-1", "model": "local-model",
            "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": LOCAL_TEXT}}],
            "usage": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}}
    stub.control("/__stub/script", {"path": "/v1/chat/completions", "responses": [
        {"status": 200, "headers": [["Content-Type", "application/json"]], "body": json.dumps(chat)}]})
    stub.control("/__stub/script", {"path": "/v1/responses", "responses": [saying(1, "Hello", " from", " a local server.")]})


def test_every_python_block_runs_and_prints_what_the_readme_shows(tmp_path, stub):
    found = blocks()
    source = tmp_path / "readme_blocks.py"
    source.write_text(program())
    script_local_server(stub)
    # No provider key: the blocks that need one are skipped, and only the local server is reached.
    environment = {name: value for name, value in os.environ.items() if name not in KEYS}
    # The blocks' temporary directories go under the test's own, which pytest clears.
    environment.update(LOCAL_MODEL_BASE_URL=f"http://127.0.0.1:{stub.port}/v1", no_proxy="*", TMPDIR=str(tmp_path))
    completed = subprocess.run([sys.executable, str(source)], cwd=tmp_path, env=environment,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    printed = without_ids(completed.stdout).splitlines()
    # Each text block that follows a Python block is what it prints, ids aside; a line may stop short.
    expected = [body for (language, body), (previous, _) in zip(found[1:], found) if language == "text" and previous == "python"]
    assert expected
    position = 0
    for shown in (line for body in expected for line in without_ids(body).splitlines()):
        while position < len(printed) and not printed[position].startswith(shown):
            position += 1
        assert position < len(printed), f"the README shows {shown!r}, the program printed:\n{completed.stdout}"
        position += 1
    # One request per protocol, each with the key the block passes; only Responses asks for a stream.
    requests = stub.control("/__stub/requests")
    assert [request["path"] for request in requests] == ["/v1/chat/completions", "/v1/responses"]
    assert stub.bearers() == {"Bearer local"}
    assert [json.loads(request["body"]).get("stream") for request in requests] == [None, True]
    # The model the server is asked for by name, as a real one.
    assert [json.loads(request["body"])["model"] for request in requests] == [LOCAL_MODEL] * 2


def test_the_sqlite3_command_lists_the_runs_of_a_quickstart_file(tmp_path):
    store = tmp_path / "runs.sqlite3"
    quickstart(store)
    command, = [body for language, body in blocks() if language == "sh" and body.startswith("sqlite3 ")]
    arguments = shlex.split(command)
    assert arguments[:3] == ["sqlite3", "-readonly", "runs.sqlite3"]
    before = store.stat().st_mtime_ns
    rows = subprocess.run(arguments, cwd=tmp_path, capture_output=True, text=True, check=True).stdout.splitlines()
    assert [row.split("|")[1:2] + row.split("|")[3:] for row in rows] == [
        ["1", "completed", "2 + 3 = 5."],
        ["2", "completed", "I answer questions, call the tools you give me, and wait for your approval "
                           "before any tool you mark as needing it."],
        ["3", "completed", f"resumed in {rows[3].split('|')[2]}"],
        ["4", "completed", "The report was sent."]]
    assert store.stat().st_mtime_ns == before
