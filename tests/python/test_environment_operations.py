"""Awaiting environment operations from Python: the 26 methods of `_native.EnvironmentProvider`,
their argument checks on the calling thread, their errors and their cancellation."""

import asyncio
import inspect
import json
import os
import sys
import time

import pytest

from quorvantis import _native
from quorvantis.errors import StateError

EP = _native.EnvironmentProvider

SIGNATURES = {
    "read_text": "(path)",
    "read_bytes": "(path, offset, length)",
    "write_text": "(path, content)",
    "write_scratch_file": "(filename, content)",
    "create_dir": "(path, parents)",
    "delete_path": "(path, recursive)",
    "move_path": "(src, dst, overwrite)",
    "copy_path": "(src, dst, overwrite)",
    "list": "(path)",
    "list_with_options": "(path, max_entries=0, ignore_patterns=None)",
    "stat": "(path)",
    "glob": "(path, pattern, include_hidden=False, include_ignored=False, max_results=500)",
    "grep": "(path, pattern, include=None, context_lines=0, max_results=100, max_matches_per_file=20, "
    "max_files=50, include_hidden=False, include_ignored=False)",
    "run_shell": "(command, timeout_seconds=None, cwd=None, environment=None)",
    "export_state": "()",
    "render_context": "()",
    "inspect_lifecycle": "()",
    "prepare": "()",
    "stop": "()",
    "cleanup_idle": "()",
    "start_process": "(command, timeout_seconds=None, cwd=None, environment=None)",
    "wait_process": "(process_id, timeout_seconds=0)",
    "list_processes": "()",
    "input_process": "(process_id, text, close_stdin=False)",
    "signal_process": "(process_id, signal)",
    "kill_process": "(process_id)",
}


def test_the_methods_and_their_signatures():
    assert len(SIGNATURES) == 26
    env = EP.virtual_provider()
    for name, text in SIGNATURES.items():
        assert getattr(EP, name).__text_signature__.startswith("($self"), name
        assert str(inspect.signature(getattr(env, name))) == text, name
        assert getattr(EP, name).__doc__, name


@pytest.fixture
def local(tmp_path, monkeypatch):
    # A plain shell: a login shell of the developer's own may run slow profile scripts.
    monkeypatch.setenv("SHELL", "/bin/sh")
    return EP.local(str(tmp_path), writable=True, allow_shell=True)


async def round_trip(env, shell_works):
    await env.create_dir("d", True)
    assert await env.write_text("d/a.txt", "alpha\nneedle\n") is None
    assert await env.read_text("d/a.txt") == "alpha\nneedle\n"
    assert await env.read_bytes("d/a.txt", 1, 4) == b"lpha"
    assert await env.copy_path("d/a.txt", "d/b.txt", False) is None
    assert await env.move_path("d/b.txt", "d/c.txt", False) is None
    assert sorted(await env.list("d")) == ["d/a.txt", "d/c.txt"] or sorted(await env.list("d")) == ["a.txt", "c.txt"]
    listed = await env.list_with_options("d", 1, ["c.txt"])
    assert set(listed) == {"entries", "truncated", "total_entries"} and listed["total_entries"] == 1
    stat = await env.stat("d/a.txt")
    assert (stat["size"], stat["is_file"], stat["is_dir"]) == (13, True, False)
    assert [m["path"].rsplit("/", 1)[-1] for m in await env.glob(".", "**/a.txt")] == ["a.txt"]
    hits = await env.grep(".", "needle", "**/a.txt")
    assert [(h["line_number"], h["matching_line"]) for h in hits] == [(2, "needle")]
    scratch = await env.write_scratch_file("s.bin", b"\x00\x01")
    assert isinstance(scratch, str)
    assert await env.delete_path("d/c.txt", False) is None
    state = await env.export_state()
    assert state["provider_id"] == env.id
    rendered = await env.render_context()
    assert rendered is None or isinstance(rendered, str)
    for lifecycle in (env.inspect_lifecycle, env.prepare):
        snapshot = await lifecycle()
        assert {"provider_id", "state", "capabilities"} <= set(snapshot)
    for lifecycle in (env.stop, env.cleanup_idle):
        try:
            assert "state" in await lifecycle()
        except StateError as error:
            assert error.code == "unsupported"
    if shell_works:
        out = await env.run_shell("printf \"$A\"", 5, None, {"A": "x"})
        assert (out["status"], out["stdout"]) == (0, "x")
        started = await env.start_process("read line; echo got $line")
        pid = started["process_id"]
        assert started["status"] == "running"
        assert [p["process_id"] for p in await env.list_processes()] == [pid]
        await env.input_process(pid, "hi\n", True)
        done = await env.wait_process(pid, 5)
        assert (done["status"], done["stdout"]) == ("completed", "got hi\n")
        sleeper = (await env.start_process("sleep 30"))["process_id"]
        assert (await env.signal_process(sleeper, 15))["process_id"] == sleeper
        assert (await env.kill_process(sleeper))["process_id"] == sleeper


def test_round_trip_on_a_local_provider(local):
    asyncio.run(round_trip(local, True))


def test_round_trip_on_a_virtual_provider():
    v = EP.virtual_provider(shell_outputs={"printf \"$A\"": "x"})
    asyncio.run(round_trip(v, False))


class Recording:
    """A Python provider that records what reaches it."""

    id = "rec"

    def __init__(self):
        self.calls = []

    def read_bytes(self, *args):
        self.calls.append(("read_bytes", args))
        return b"ab"

    def write_scratch_file(self, *args):
        self.calls.append(("write_scratch_file", args))
        return "/s"

    def run_shell(self, *args):
        self.calls.append(("run_shell", args))
        return {"status": 0, "stdout": "", "stderr": ""}

    def list(self, path):
        self.calls.append(("list", (path,)))
        return []


def recorded(call):
    """Runs `call(provider)` in a loop; the Python calls made and the result or the exception raised."""

    async def main():
        recording = Recording()
        env = EP.python_provider(recording, asyncio.get_running_loop())
        try:
            outcome = await call(env)
        except Exception as error:  # noqa: BLE001 - the table names the class
            outcome = error
        return recording.calls, outcome

    return asyncio.run(main())


NO_PROCESSES = "environment does not support background processes"

# (call, Python calls made, result or (exception class, message, note))
ARGUMENTS = [
    (lambda e: e.read_bytes("a", 0), [], (TypeError, None, None)),
    (lambda e: e.read_bytes("a", 0, None), [("read_bytes", ("a", 0, None))], b"ab"),
    (lambda e: e.read_bytes("a", -1, None), [], (OverflowError, None, "while processing 'offset'")),
    (lambda e: e.write_text("a", b"x"), [], (TypeError, None, "while processing 'content'")),
    (lambda e: e.write_scratch_file("f", b"x"), [("write_scratch_file", ("f", b"x"))], "/s"),
    (lambda e: e.write_scratch_file("f", "x"), [("write_scratch_file", ("f", b"x"))], "/s"),
    (lambda e: e.write_scratch_file("f", [120]), [("write_scratch_file", ("f", b"x"))], "/s"),
    (lambda e: e.write_scratch_file("f", "é"), [("write_scratch_file", ("f", "é".encode()))], "/s"),
    (lambda e: e.write_scratch_file("f", None), [], (ValueError, "content must be bytes or string", None)),
    (lambda e: e.write_scratch_file("f", [300]), [], (ValueError, "content must be bytes or string", None)),
    (lambda e: e.list_with_options(".", ignore_patterns="x"), [],
     (TypeError, "Can't extract `str` to `Vec`", "while processing 'ignore_patterns'")),
    (lambda e: e.run_shell("ls", environment={"A": 1}), [], (ValueError, "invalid environment: *", None)),
    (lambda e: e.run_shell("ls", timeout_seconds=-1), [], (OverflowError, None, "while processing 'timeout_seconds'")),
    (lambda e: e.run_shell("ls", None, None, {}), [("run_shell", ({"command": "ls", "timeout_seconds": None},))],
     {"status": 0, "stdout": "", "stderr": ""}),
    (lambda e: e.wait_process("p", None), [], (TypeError, None, "while processing 'timeout_seconds'")),
    (lambda e: e.signal_process("p", 2**31), [], (OverflowError, None, "while processing 'signal'")),
    (lambda e: e.create_dir("d", 1), [], (TypeError, None, "while processing 'parents'")),
    (lambda e: e.start_process("ls", environment={"A": 1}), [], (ValueError, NO_PROCESSES, None)),
    (lambda e: e.start_process("ls"), [], (ValueError, NO_PROCESSES, None)),
    (lambda e: e.wait_process("p"), [], (ValueError, NO_PROCESSES, None)),
    (lambda e: e.list_processes(), [], (ValueError, NO_PROCESSES, None)),
    (lambda e: e.input_process("p", "t"), [], (ValueError, NO_PROCESSES, None)),
    (lambda e: e.signal_process("p", 9), [], (ValueError, NO_PROCESSES, None)),
    (lambda e: e.kill_process("p"), [], (ValueError, NO_PROCESSES, None)),
]


async def awaited(call, env):
    return await call(env)


@pytest.mark.parametrize("call, calls, expected", ARGUMENTS)
def test_arguments_reach_the_provider_as_converted(call, calls, expected):
    made, outcome = recorded(lambda env: awaited(call, env))
    assert made == calls
    if isinstance(expected, tuple) and isinstance(expected[0], type):
        exception, message, note = expected
        assert type(outcome) is exception, outcome
        if message is not None:
            text = str(outcome)
            assert text.startswith(message[:-1]) if message.endswith("*") else text == message
        assert getattr(outcome, "__notes__", None) == ([note] if note else None)
    else:
        assert outcome == expected


# The system would read a text only up to a NUL byte and run the shorter command, one that leaves
# the file "ran" behind; the refusal names the part that held it, never an environment value.
@pytest.mark.parametrize("call, message", [
    (lambda e: e.run_shell("touch ran\0; false"), 'shell command "touch ran\\0; false" contains a NUL byte'),
    (lambda e: e.start_process("touch ran\0"), 'shell command "touch ran\\0" contains a NUL byte'),
    (lambda e: e.run_shell("touch ran", environment={"A\0B": "v"}),
     'environment variable name "A\\0B" contains a NUL byte'),
    (lambda e: e.start_process("touch ran", environment={"TOKEN": "se\0cret"}),
     'value of environment variable "TOKEN" contains a NUL byte'),
])
def test_a_nul_byte_in_a_command_is_refused_before_it_runs(local, tmp_path, call, message):
    async def main():
        with pytest.raises(StateError) as refused:
            await call(local)
        assert await local.list_processes() == []
        return refused.value

    assert str(asyncio.run(main())) == "invalid environment request: " + message
    assert not (tmp_path / "ran").exists()


def test_glob_and_grep_defaults_bound_the_results():
    files = {f"f{i:03}.txt": "" for i in range(600)}
    many_lines = {f"g{i:02}.txt": "hit\n" * 30 for i in range(60)}
    one_line = {f"h{i:02}.txt": "hit\n" for i in range(60)}

    async def main():
        assert len(await EP.virtual_provider(files=files).glob(".", "*.txt")) == 500
        hits = await EP.virtual_provider(files=many_lines).grep(".", "hit")
        assert len(hits) == 100
        assert max(sum(h["path"] == p for h in hits) for p in many_lines) == 20
        assert len(await EP.virtual_provider(files=one_line).grep(".", "hit")) == 50

    asyncio.run(main())


def test_without_a_running_loop_the_call_fails_after_its_checks():
    env = EP.virtual_provider()
    with pytest.raises(TypeError):
        env.read_bytes("a", 0)
    with pytest.raises(RuntimeError):
        env.read_text("a")
    with pytest.raises(ValueError, match=NO_PROCESSES):
        EP.python_provider(Recording(), None).list_processes()


def test_operation_errors_are_state_errors():
    async def main():
        env = EP.virtual_provider()
        with pytest.raises(StateError) as unsupported:
            await env.stop()
        assert unsupported.value.code == "unsupported"
        assert str(unsupported.value) == "unsupported environment operation: provider virtual does not support explicit stop"
        with pytest.raises(StateError) as missing:
            await env.read_text("nope")
        assert str(missing.value).startswith("environment resource not found: ")
        assert getattr(missing.value, "code", None) is None

    asyncio.run(main())


def test_without_the_errors_module_the_message_arrives_as_runtime_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "quorvantis.errors", None)

    async def main():
        with pytest.raises(RuntimeError, match="^environment resource not found: "):
            await EP.virtual_provider().read_text("nope")

    asyncio.run(main())


def test_cancelling_a_local_shell_kills_its_process(local, tmp_path):
    async def main():
        future = local.run_shell("echo $$ > pid; exec sleep 30")
        pid_file = tmp_path / "pid"
        for _ in range(200):
            if pid_file.exists() and pid_file.read_text().strip():
                break
            await asyncio.sleep(0.01)
        pid = int(pid_file.read_text())
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        assert future.cancelled()
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            await asyncio.sleep(0.02)
        pytest.fail("the shell's process outlived the cancelled call")

    asyncio.run(main())


def test_cancelling_reaches_the_python_provider_once():
    class Slow:
        id = "slow"

        def __init__(self):
            self.started = asyncio.Event()
            self.cancelled = 0

        async def run_shell(self, command):
            self.started.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                self.cancelled += 1
                raise

    async def main():
        slow = Slow()
        future = EP.python_provider(slow, asyncio.get_running_loop()).run_shell("x")
        await slow.started.wait()
        future.cancel()
        for _ in range(200):
            if slow.cancelled:
                break
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.05)
        assert future.cancelled() and slow.cancelled == 1

    asyncio.run(main())


def test_an_operation_never_awaited_still_runs():
    async def main():
        env = EP.virtual_provider()
        env.write_text("n.txt", "x")
        for _ in range(100):
            try:
                return await env.read_text("n.txt")
            except StateError:
                await asyncio.sleep(0.01)

    assert asyncio.run(main()) == "x"


def test_envd_local_over_a_virtual_provider():
    async def main():
        env = EP.envd_local(EP.virtual_provider(files={"a.txt": "A"}))
        await env.write_text("b.txt", "B")
        return await env.read_text("a.txt"), await env.read_text("b.txt")

    assert asyncio.run(main()) == ("A", "B")


def rpc_reply(request, text):
    return {"jsonrpc": "2.0", "id": request["id"], "result": {"bytes": list(text.encode())}}


def test_envd_http_against_a_loopback_stub():
    web = pytest.importorskip("aiohttp.web")
    seen = []

    async def handle(request):
        body = await request.json()
        seen.append((request.path, request.headers.get("Authorization"), body["method"], body["params"]["path"]))
        return web.json_response(rpc_reply(body, "served"))

    async def main():
        app = web.Application()
        app.router.add_post("/rpc", handle)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        try:
            env = EP.envd_http(f"http://127.0.0.1:{port}", token="secret")
            return await env.read_text("a.txt")
        finally:
            await runner.cleanup()

    assert asyncio.run(main()) == "served"
    [(path, auth, method, requested)] = seen
    assert (path, auth, requested) == ("/rpc", "Bearer secret", "a.txt") and isinstance(method, str)


CHILD = """
import json, sys
for line in sys.stdin:
    request = json.loads(line)
    reply = {"jsonrpc": "2.0", "id": request["id"], "result": {"bytes": list(("child:" + request["params"]["path"]).encode())}}
    sys.stdout.write(json.dumps(reply) + "\\n")
    sys.stdout.flush()
"""


def test_envd_stdio_against_a_python_child():
    async def main():
        env = EP.envd_stdio(sys.executable, ["-c", CHILD])
        return await env.read_text("a.txt"), await env.read_text("b.txt")

    assert asyncio.run(main()) == ("child:a.txt", "child:b.txt")
