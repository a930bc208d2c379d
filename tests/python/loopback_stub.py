"""The loopback HTTP peer tests/http_stub.py as a child process, for the suites that talk to it."""

import contextlib
import json
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

STUB = Path(__file__).resolve().parent.parent / "http_stub.py"


@contextlib.contextmanager
def running_stub():
    """Yields (port, control): control(path, body=None) calls a control endpoint, POST with a body."""
    process = subprocess.Popen([sys.executable, str(STUB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline().split()[1])

        def control(path, body=None):
            data = None if body is None else json.dumps(body).encode()
            request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data)
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request) as answer:
                return json.loads(answer.read() or b"null")

        yield port, control
    finally:
        process.stdin.close()
        process.wait(timeout=10)


# The fixtures of the suites that talk to it; a suite imports them by name.
@pytest.fixture(scope="module")
def stub():
    with running_stub() as running:
        yield running


@pytest.fixture(autouse=True)
def loopback_without_proxy(monkeypatch):
    """Requests to the stub go straight to it, whatever proxy the machine sets."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
