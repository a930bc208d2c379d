"""A store file that cannot be opened is named in the error, with the reason, on every road that opens
one; an empty path, which would give a database that keeps nothing, is refused."""

import os
import re
import shutil
import subprocess
import sys

import pytest

import quorvantis._native as native
from fresh_interpreter import fresh_environment

Store = native.SqliteSessionStore
EMPTY = "session store failed: unable to open database file: the path is empty; name a file, or open an in-memory store"


def quoted(path):
    return f'"{path}"'


def missing_directory(tmp_path):
    path = tmp_path / "absent" / "runs.sqlite3"
    return path, f"unable to open database file {quoted(path)}: the directory {quoted(path.parent)} does not exist"


def a_directory(tmp_path):
    return tmp_path, f"unable to open database file {quoted(tmp_path)}: Is a directory"


def below_a_file(tmp_path):
    (tmp_path / "plain").write_text("not a directory")
    path = tmp_path / "plain" / "runs.sqlite3"
    return path, f"unable to open database file {quoted(path)}: Not a directory"


def read_only_directory(tmp_path):
    directory = tmp_path / "read-only"
    directory.mkdir()
    directory.chmod(0o555)
    if os.access(directory, os.W_OK):
        pytest.skip("permission bits do not stop this process (root)")
    path = directory / "runs.sqlite3"
    return path, f"unable to open database file {quoted(path)}: Permission denied (the directory {quoted(directory)} cannot be written)"


def relative_in_missing_directory(tmp_path):
    # The test runs in tmp_path.
    return "absent/runs.sqlite3", 'unable to open database file "absent/runs.sqlite3": the directory "absent" does not exist'


OPENS = {
    "constructor": Store,
    "open": Store.open,
    "migrate": Store.migrate,
    "migration_status": Store.migration_status,
}


@pytest.mark.parametrize("opener", OPENS.values(), ids=OPENS.keys())
@pytest.mark.parametrize("case", [missing_directory, a_directory, below_a_file, read_only_directory,
                                  relative_in_missing_directory])
def test_a_file_that_cannot_be_opened_is_named_with_the_reason(tmp_path, monkeypatch, case, opener):
    monkeypatch.chdir(tmp_path)
    path, detail = case(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    with pytest.raises(ValueError, match="^" + re.escape("session store failed: " + detail) + "$"):
        opener(str(path))
    assert sorted(tmp_path.rglob("*")) == before


def test_the_replay_classes_name_the_file_too(tmp_path):
    path, detail = missing_directory(tmp_path)
    for opener in (native.SqliteReplayEventLog, native.SqliteStreamArchive):
        with pytest.raises(ValueError, match="^" + re.escape("stream operation failed: session store failed: " + detail) + "$"):
            opener(str(path))


@pytest.mark.parametrize("opener", [*OPENS.values(), native.SqliteReplayEventLog, native.SqliteStreamArchive],
                         ids=[*OPENS.keys(), "replay log", "stream archive"])
def test_an_empty_path_is_refused(opener):
    with pytest.raises(ValueError, match=re.escape(EMPTY) + "$"):
        opener("")


def test_a_file_that_opens_is_untouched_by_these_checks(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Store("runs.sqlite3")
    assert (tmp_path / "runs.sqlite3").exists()
    assert Store.migrate("runs.sqlite3") == []


# Opens the file given and runs once on it, printing how that ended; says so first when this process
# may write the file after all.
FIRST_WRITE = """
import asyncio, os, sys
import quorvantis._native as native

async def run_once(path):
    loop = asyncio.get_running_loop()
    model = native.FunctionModel(lambda messages, info: {"text": "hi"}, loop, model_name="scripted")
    await native.AgentRuntime(model, session_store=native.SqliteSessionStore(path)).run("hello")

if os.access(sys.argv[1], os.W_OK):
    print("writable")
else:
    try:
        asyncio.run(run_once(sys.argv[1]))
        print("written")
    except Exception as error:
        print(f"{type(error).__name__}: {error}")
"""


def bound_by_file_modes(command, environment):
    """The command run so that file modes bind it: as root, without the capabilities that override
    them (util-linux's setpriv drops them), its environment given to the interpreter alone."""
    if os.geteuid() != 0:
        return command, environment
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("permission bits do not stop this process (root) and setpriv is missing")
    assignments = [f"{name}={value}" for name, value in environment.items()]
    return [setpriv, "--bounding-set", "-dac_override,-dac_read_search", "env", "-i", *assignments, *command], {}


def test_a_read_only_file_is_named_with_the_reason_at_its_first_write(tmp_path):
    path = (tmp_path / "runs.sqlite3").resolve()
    Store(str(path))
    path.chmod(0o444)
    command, environment = bound_by_file_modes([sys.executable, "-c", FIRST_WRITE, str(path)], fresh_environment())
    out = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=300)
    if out.stdout == "writable\n":
        pytest.skip("permission bits do not stop this process (root)")
    assert out.stdout == "AgentError: executor failed: session store failed: attempt to write a readonly database " \
                         f"{quoted(path)}: Permission denied (the file cannot be written)\n", out.stderr
