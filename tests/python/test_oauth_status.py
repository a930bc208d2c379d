import asyncio
import fcntl
import inspect
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import quorvantis._native as native
from fresh_interpreter import fresh_environment

ACCESS, REFRESH, ID = "fabricated-access-3f9a", "fabricated-refresh-77c1", "fabricated-id-0b2e"


def record(access=ACCESS, refresh=REFRESH, **fields):
    tokens = {"access_token": access}
    if refresh is not None:
        tokens["refresh_token"] = refresh
    return {"type": "oauth", "issuer": "https://issuer.example.test", "client_id": "client-1",
            "token_endpoint": "https://issuer.example.test/token", "scopes": ["openid"], "tokens": tokens,
            "account": {"email": "a@example.test", "chatgpt_account_is_fedramp": False}, **fields}


def write_auth(path, **providers):
    path.write_text(json.dumps({"version": 1, "providers": providers}))
    return str(path)


def assert_sorted(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value)
        for item in value.values():
            assert_sorted(item)


def test_missing_file_is_logged_out(tmp_path):
    auth = str(tmp_path / "new" / "auth.json")
    status = native.oauth_provider_status("codex", auth)
    assert status == {"account": None, "auth_file": auth, "has_access_token": False, "has_refresh_token": False,
                      "last_refresh_at": None, "logged_in": False, "provider_name": "codex", "record": None}
    assert native.oauth_provider_redacted_record("codex", auth_file=auth) is None


def test_status_and_redacted_record_hold_no_token(tmp_path):
    auth = write_auth(tmp_path / "auth.json", codex=record(last_refresh_at="2026-01-02T03:04:05Z"),
                      blank=record(access="  \t", refresh=None))
    status = native.oauth_provider_status("codex", auth)
    assert status["logged_in"] and status["has_access_token"] and status["has_refresh_token"]
    assert status["last_refresh_at"] == "2026-01-02T03:04:05Z"
    assert status["account"] == {"chatgpt_account_is_fedramp": False, "email": "a@example.test"}
    assert status["record"]["client_id"] == "client-1" and len(status["record"]) == 10
    redacted = native.oauth_provider_redacted_record("codex", auth)
    assert redacted["tokens"] == {"access_token": "<redacted>", "refresh_token": "<redacted>"}
    for value in (status, redacted):
        assert_sorted(value)
        text = json.dumps(value)
        assert ACCESS not in text and REFRESH not in text and ID not in text

    blank = native.oauth_provider_status("blank", auth)
    assert blank["logged_in"] is True and blank["has_access_token"] is False and blank["has_refresh_token"] is False
    assert native.oauth_provider_status("Codex", auth)["logged_in"] is False


def test_relative_path_is_echoed_and_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_auth(tmp_path / "auth.json", codex=record())
    assert native.oauth_provider_status("codex", "auth.json")["auth_file"] == "auth.json"
    (tmp_path / "bad.json").write_text("{not json")
    with pytest.raises(RuntimeError) as raised:
        native.oauth_provider_status("codex", "bad.json")
    assert str(raised.value)
    with pytest.raises(ValueError, match="^embedded null byte"):
        native.oauth_provider_redacted_record("codex", "a\0b")
    with pytest.raises(TypeError) as raised:
        native.oauth_provider_status(1)
    assert raised.value.__notes__ == ["while processing 'provider_name'"]


def run_fresh(code, env):
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True)


@pytest.mark.parametrize("case", ["variable", "home", "non_utf8"])
def test_default_path(tmp_path, case):
    env = fresh_environment()
    if case == "variable":
        expected = str(tmp_path / "custom.json")
        env["QUORVANTIS_OAUTH_AUTH_FILE"] = expected
        env["HOME"] = str(tmp_path / "ignored")
    elif case == "home":
        env["HOME"] = str(tmp_path)
        expected = str(tmp_path / ".quorvantis" / "auth.json")
    else:
        env = {key.encode(): value.encode() for key, value in env.items()}
        env[b"QUORVANTIS_OAUTH_AUTH_FILE"] = os.fsencode(str(tmp_path)) + b"/\xff.json"
        expected = None
    code = ("import json, quorvantis._native as n\n"
            "print(json.dumps(n.oauth_provider_redacted_record('codex')))\n"
            "try:\n    print(json.dumps(n.oauth_provider_status('codex')))\n"
            "except RuntimeError as e:\n    print('error', e)\n")
    out = run_fresh(code, env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    assert lines[0] == "null"
    if expected is None:
        assert lines[1] == "error path contains invalid UTF-8 characters"
    else:
        assert json.loads(lines[1])["auth_file"] == expected


def test_a_held_lock_does_not_freeze_the_interpreter(tmp_path):
    auth = write_auth(tmp_path / "auth.json", codex=record())
    lock = open(str(tmp_path / "auth.json.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    result = {}
    reader = threading.Thread(target=lambda: result.update(status=native.oauth_provider_status("codex", auth)))

    async def tick():
        reader.start()
        ticks = 0
        for _ in range(20):
            await asyncio.sleep(0.01)
            ticks += 1
        return ticks

    try:
        assert asyncio.run(tick()) == 20
        assert "status" not in result
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()
    reader.join(5)
    assert result["status"]["logged_in"] is True


def test_signatures():
    assert str(inspect.signature(native.oauth_provider_status)) == "(provider_name, auth_file=None)"
    assert str(inspect.signature(native.oauth_provider_redacted_record)) == "(provider_name, auth_file=None)"
