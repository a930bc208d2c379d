"""An execution environment implemented by a Python object, reached through the environment
interface as agents and tools reach it."""

import asyncio
import threading

import pytest

from quorvantis.environment import _jsonify

probe = pytest.importorskip("_quorvantis_testing")

SNAPSHOT = {
    "provider_id": "py",
    "state": "running",
    "capabilities": {"inspect": True, "prepare": True, "stop": True, "cleanup_idle": False},
}
SNAPSHOT_JSON = {**SNAPSHOT, "capabilities": {"cleanup_idle": False, "inspect": True, "prepare": True, "stop": True}}
DEFAULT_SNAPSHOT = {
    "provider_id": "rec",
    "state": "ready",
    "capabilities": {"cleanup_idle": False, "inspect": True, "prepare": True, "stop": False},
}

# What each Python method of the recording provider returns.
RETURNS = {
    "read_text": "text",
    "read_bytes": b"\x00\xff",
    "write_text": None,
    "create_dir": {"ignored": True},
    "delete_path": None,
    "move_path": None,
    "copy_path": 7,
    "write_scratch_file": "/scratch/n.bin",
    "stat": {"size": 3, "is_file": True, "is_dir": False},
    "list": ["b", "a"],
    "run_shell": {"status": 0, "stdout": "out", "stderr": ""},
    "render_context": "context",
    "inspect_lifecycle": SNAPSHOT,
    "prepare": SNAPSHOT,
    "stop": SNAPSHOT,
    "cleanup_idle": SNAPSHOT,
    "export_state": {"provider_id": "py", "files": {"a": "b"}},
}


def recording_provider(coroutines, returns=RETURNS):
    """A provider whose methods record their positional arguments and answer from `returns`."""
    calls = []
    members = {}
    for name, value in returns.items():
        if coroutines:

            async def method(self, *args, _name=name, _value=value):
                calls.append((_name, args))
                return _value

        else:

            def method(self, *args, _name=name, _value=value):
                calls.append((_name, args))
                return _value

        members[name] = method
    return type("Recording", (), members)(), calls


async def call(provider, operation, arguments=None, **options):
    return await probe.python_environment_call(provider, asyncio.get_running_loop(), operation, arguments, **options)


def run_on(provider, operation, arguments=None, **options):
    return asyncio.run(call(provider, operation, arguments, id="rec", **options))


# (operation, arguments, the Python call it makes or None, the operation's result)
ROWS = [
    ("id", None, None, "rec"),
    ("read_text", {"path": "a.txt"}, ("read_text", ("a.txt",)), "text"),
    ("read_bytes", {"path": "a", "offset": 3}, ("read_bytes", ("a", 3, None)), [0, 255]),
    ("read_bytes", {"path": "a", "offset": 0, "length": 4}, ("read_bytes", ("a", 0, 4)), [0, 255]),
    ("write_text", {"path": "a", "content": "c"}, ("write_text", ("a", "c")), None),
    ("create_dir", {"path": "d", "parents": True}, ("create_dir", ("d", True)), None),
    ("delete_path", {"path": "d", "recursive": False}, ("delete_path", ("d", False)), None),
    ("move_path", {"src": "a", "dst": "b", "overwrite": True}, ("move_path", ("a", "b", True)), None),
    ("copy_path", {"src": "a", "dst": "b"}, ("copy_path", ("a", "b", False)), None),
    ("write_scratch_file", {"filename": "n.bin", "content": "hi"}, ("write_scratch_file", ("n.bin", b"hi")),
     "/scratch/n.bin"),
    ("stat", {"path": "a"}, ("stat", ("a",)), {"is_dir": False, "is_file": True, "size": 3}),
    ("list", {"path": "."}, ("list", (".",)), ["b", "a"]),
    ("list_with_options", {"path": "."}, ("list", (".",)), {"entries": ["b", "a"], "total_entries": 2,
                                                             "truncated": False}),
    ("path_match_candidates", {"path": "a\\b"}, None, ["a/b"]),
    ("glob", {"path": ".", "pattern": "a"}, ("list", (".",)), [{"path": "a"}]),
    ("run_shell", {"command": "ls"}, ("run_shell", ({"command": "ls", "timeout_seconds": None},)),
     {"status": 0, "stderr": "", "stdout": "out"}),
    ("run_shell", {"command": "ls", "timeout_seconds": 5, "cwd": "w", "environment": {"K": "V"}},
     ("run_shell", ({"command": "ls", "cwd": "w", "environment": {"K": "V"}, "timeout_seconds": 5},)),
     {"status": 0, "stderr": "", "stdout": "out"}),
    ("process_shell_provider", None, None, False),
    ("shell_review_context", None, None, {"allowed_paths": []}),
    ("render_environment_context", None, ("render_context", ()), "context"),
    ("inspect_lifecycle", None, ("inspect_lifecycle", ()), SNAPSHOT_JSON),
    ("prepare", None, ("prepare", ()), SNAPSHOT_JSON),
    ("stop", None, ("stop", ()), SNAPSHOT_JSON),
    ("cleanup_idle", None, ("cleanup_idle", ()), SNAPSHOT_JSON),
    ("export_state", None, ("export_state", ()), {"files": {"a": "b"}, "provider_id": "py"}),
]


@pytest.mark.parametrize("coroutines", [False, True], ids=["plain", "coroutine"])
@pytest.mark.parametrize("operation, arguments, python_call, result", ROWS)
def test_each_operation_calls_its_method_positionally(coroutines, operation, arguments, python_call, result):
    provider, calls = recording_provider(coroutines)
    assert run_on(provider, operation, arguments) == {"ok": result}
    assert calls == ([python_call] if python_call else [])
    if python_call:
        assert [type(value) for value in calls[0][1]] == [type(value) for value in python_call[1]]


def test_grep_runs_through_list_and_read_text():
    provider, calls = recording_provider(True, {"list": ["a.py", "b.md"], "read_text": "x\nneedle\n"})
    result = run_on(provider, "grep", {"path": ".", "pattern": "needle", "include": "*.py"})
    assert [(hit["path"], hit["line_number"]) for hit in result["ok"]] == [("a.py", 2)]
    assert calls == [("list", (".",)), ("read_text", ("a.py",))]


def test_run_program_is_refused_with_the_id():
    provider, calls = recording_provider(False)
    assert run_on(provider, "run_program", {"program": "ls"}) == {
        "error": {"kind": "unsupported", "message": "provider rec does not support direct programs"}
    }
    assert calls == []


class Listing:
    """Only list, stat and read_text."""

    def list(self, path):
        return ["src/a.py", "src/b.py", "node_modules/x.js", "src/c.py", "README.md"]

    def stat(self, path):
        return {"size": 1, "is_file": True, "is_dir": False}

    def read_text(self, path):
        return "print('hi')\n"


@pytest.mark.parametrize(
    "max_entries, expected",
    [
        (2, {"entries": ["src/a.py", "src/b.py"], "total_entries": 4, "truncated": True}),
        (0, {"entries": ["src/a.py", "src/b.py", "src/c.py", "README.md"], "total_entries": 4, "truncated": False}),
    ],
)
def test_listing_with_options_filters_and_cuts_the_python_list(max_entries, expected):
    arguments = {"path": ".", "ignore_patterns": ["node_modules"], "max_entries": max_entries}
    assert run_on(Listing(), "list_with_options", arguments) == {"ok": expected}


def test_glob_and_grep_need_only_list_stat_and_read_text():
    assert run_on(Listing(), "glob", {"path": ".", "pattern": "src/*.py"}) == {
        "ok": [{"path": "src/a.py"}, {"path": "src/b.py"}, {"path": "src/c.py"}]
    }
    hits = run_on(Listing(), "grep", {"path": ".", "pattern": "hi", "include": "**/*.md"})["ok"]
    assert [hit["path"] for hit in hits] == ["README.md"]


class Bare:
    pass


class OnlyInspect:
    def inspect_lifecycle(self):
        return SNAPSHOT


class BothRenders:
    def __init__(self):
        self.calls = []

    def render_context(self):
        self.calls.append("render_context")
        return None

    def render_environment_context(self):
        self.calls.append("render_environment_context")
        return "never"


class RenderOnly:
    def __init__(self, value):
        self.value = value

    def render_environment_context(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class RaisingProperty:
    @property
    def stop(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize(
    "provider, operation, expected",
    [
        (Bare(), "inspect_lifecycle", {"ok": DEFAULT_SNAPSHOT}),
        (Bare(), "prepare", {"ok": DEFAULT_SNAPSHOT}),
        (Bare(), "stop", {"error": {"kind": "unsupported", "message": "provider rec does not support explicit stop"}}),
        (Bare(), "cleanup_idle",
         {"error": {"kind": "unsupported", "message": "provider rec does not support idle cleanup"}}),
        (OnlyInspect(), "prepare", {"ok": SNAPSHOT_JSON}),
        (Bare(), "render_environment_context", {"ok": None}),
        (RenderOnly("ctx"), "render_environment_context", {"ok": "ctx"}),
        (RenderOnly(5), "render_environment_context", {"error": {"kind": "provider_failed", "message": ...}}),
        (RenderOnly(OSError("disk")), "render_environment_context",
         {"error": {"kind": "provider_failed", "message": "render_context failed: OSError: disk"}}),
        (RaisingProperty(), "stop", {"error": {"kind": "provider_failed", "message": "stop failed: RuntimeError: boom"}}),
    ],
)
def test_lifecycle_and_render_fallbacks(provider, operation, expected):
    result = run_on(provider, operation)
    if expected.get("error", {}).get("message") is ...:
        assert result["error"]["kind"] == expected["error"]["kind"]
        assert result["error"]["message"].startswith("render_context failed: TypeError: ")
    else:
        assert result == expected


def test_render_context_is_chosen_over_render_environment_context():
    provider = BothRenders()
    assert run_on(provider, "render_environment_context") == {"ok": None}
    assert provider.calls == ["render_context"]


class Raising:
    def __init__(self, error):
        self.error = error

    def stat(self, path):
        raise self.error


class Returning:
    def __init__(self, name, value):
        setattr(self, name, lambda *args: value)


@pytest.mark.parametrize(
    "provider, operation, arguments, kind, message",
    [
        (Raising(FileNotFoundError()), "stat", {"path": "a"}, "not_found", "FileNotFoundError: "),
        (Raising(PermissionError()), "stat", {"path": "a"}, "access_denied", "PermissionError: "),
        (Raising(NotImplementedError()), "stat", {"path": "a"}, "unsupported", "NotImplementedError: "),
        (Raising(RuntimeError("No Permission")), "stat", {"path": "a"}, "access_denied",
         "RuntimeError: No Permission"),
        (Raising(RuntimeError("denied, then Not Found")), "stat", {"path": "a"}, "not_found",
         "RuntimeError: denied, then Not Found"),
        (Raising(KeyError("x")), "stat", {"path": "a"}, "provider_failed", "stat failed: KeyError: 'x'"),
        (Bare(), "stat", {"path": "a"}, "provider_failed",
         "stat failed: AttributeError: 'Bare' object has no attribute 'stat'"),
        (Returning("stat", {"size": 1, "is_dir": False}), "stat", {"path": "a"}, "invalid_request",
         "ValueError: invalid stat result: missing field `is_file`"),
        (Returning("read_text", None), "read_text", {"path": "a"}, "invalid_request",
         "ValueError: invalid read_text result: invalid type: null, expected a string"),
        (Returning("read_bytes", [1, 256]), "read_bytes", {"path": "a"}, "provider_failed",
         "read_bytes failed: ValueError: content must be bytes or string"),
        (Returning("read_bytes", None), "read_bytes", {"path": "a"}, "provider_failed",
         "read_bytes failed: ValueError: content must be bytes or string"),
    ],
)
def test_python_exceptions_map_to_environment_errors(provider, operation, arguments, kind, message):
    assert run_on(provider, operation, arguments) == {"error": {"kind": kind, "message": message}}


def test_read_bytes_takes_a_str_as_utf8():
    assert run_on(Returning("read_bytes", "é"), "read_bytes", {"path": "a"}) == {"ok": [0xC3, 0xA9]}


def test_a_method_returning_an_asyncio_future_fails_as_a_type_error():
    async def main():
        provider = Returning("stat", asyncio.get_running_loop().create_future())
        return await call(provider, "stat", {"path": "a"})

    result = asyncio.run(main())
    assert result["error"]["kind"] == "provider_failed"
    assert result["error"]["message"].startswith("stat failed: TypeError: A coroutine object is required")


class Slow:
    def __init__(self):
        self.started = threading.Event()
        self.cancelled = 0
        self.calls = 0

    async def stat(self, path):
        self.calls += 1
        self.started.set()
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        return {"size": 0, "is_file": True, "is_dir": False}


def test_abandoning_a_waiting_operation_cancels_its_coroutine_once():
    provider = Slow()

    async def main():
        result = await call(provider, "stat", {"path": "a"}, abandon_after_ms=100)
        await asyncio.sleep(0.05)
        return result

    assert asyncio.run(main()) == "abandoned"
    assert (provider.calls, provider.cancelled) == (1, 1)


def test_a_finished_operation_cancels_nothing():
    class Quick(Slow):
        async def stat(self, path):
            self.calls += 1
            return {"size": 0, "is_file": True, "is_dir": False}

    provider = Quick()

    async def main():
        result = await call(provider, "stat", {"path": "a"}, abandon_after_ms=2_000)
        await asyncio.sleep(0.05)
        return result

    assert asyncio.run(main())["ok"]["is_file"] is True
    assert (provider.calls, provider.cancelled) == (1, 0)


def test_an_operation_dropped_before_it_runs_calls_nothing():
    provider = Slow()
    assert asyncio.run(call(provider, "stat", {"path": "a"}, unstarted=True)) == "dropped"
    assert provider.calls == 0


class Record:
    def __init__(self, value):
        self.value = value

    def to_dict(self):
        return {"value": self.value}


class Model:
    def model_dump(self):
        return {"dumped": [Record(1)]}


def test_jsonify_makes_plain_values_recursively():
    import dataclasses

    @dataclasses.dataclass
    class Point:
        x: int
        inner: object

    value = {"a": [Record(2), (Model(),)], "p": Point(1, Record(3)), "n": None}
    assert _jsonify(value) == {
        "a": [{"value": 2}, [{"dumped": [{"value": 1}]}]],
        "p": {"x": 1, "inner": {"value": 3}},
        "n": None,
    }
    assert _jsonify("text") == "text"


def test_records_returned_as_objects_are_read_through_jsonify():
    import dataclasses

    @dataclasses.dataclass
    class Stat:
        size: int
        is_file: bool
        is_dir: bool

    assert run_on(Returning("stat", Stat(2, False, True)), "stat", {"path": "d"}) == {
        "ok": {"is_dir": True, "is_file": False, "size": 2}
    }
