import importlib
import importlib.util
import inspect
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

import quorvantis._native as native
from quorvantis import errors


def test_version():
    assert native.__version__ == "0.15.0"
    assert native.version() == "0.15.0"
    assert str(inspect.signature(native.version)) == "()"
    assert native.version.__doc__.endswith("Return the native package version.")
    with pytest.raises(TypeError):
        native.version(1)


def test_import_starts_no_thread():
    code = "import threading, quorvantis._native; print(threading.active_count())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"
    # And natively: the process has exactly one OS thread after import.
    code = "import os, quorvantis._native; print(len(os.listdir('/proc/self/task')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"


def test_errors_with_code():
    error = errors.StateError("no live run")
    assert error.with_code("no_active_run") is error
    assert error.code == "no_active_run" and str(error) == "no live run"
    for name in ["AgentError", "ModelError", "ToolError", "OutputError", "Cancelled", "StreamError", "StateError"]:
        cls = getattr(errors, name)
        assert issubclass(cls, errors.QuorvantisError)
        assert str(cls("message")) == "message"


def test_the_errors_module_holds_its_classes_and_nothing_else():
    assert [name for name in vars(errors) if not name.startswith("_")] == errors.__all__


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_the_module_exports_only_its_init_function_and_the_stub_reader():
    out = subprocess.run(["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit__native", "quorvantis_native_stubs"]


# The module's entries in the order its exec step registers them.
SURFACE = [
    ("version", "function"), ("Agent", "class"), ("AgentRuntime", "class"), ("AgentStream", "class"),
    ("RunResult", "class"), ("AgentSession", "class"), ("StreamRunResult", "class"), ("CapabilityBundle", "class"),
    ("PythonCapability", "class"), ("AgentContextHandle", "class"), ("ToolContext", "class"),
    ("ToolsetContext", "class"), ("EnvironmentProvider", "class"), ("MediaUploader", "class"),
    ("ModelSettings", "class"), ("ProviderModel", "class"), ("RequestParams", "class"),
    ("oauth_provider_status", "function"), ("oauth_provider_redacted_record", "function"),
    ("OutputContext", "class"), ("OutputFunction", "class"), ("OutputPolicy", "class"), ("OutputSchema", "class"),
    ("OutputValidator", "class"), ("OutputValue", "class"), ("StreamEvent", "class"),
    ("project_stream_records_to_display", "function"), ("display_to_agui", "function"),
    ("display_to_agui_jsonl", "function"), ("SkillPackage", "class"), ("SkillRegistry", "class"),
    ("PythonSessionStore", "class"), ("SqliteReplayEventLog", "class"), ("SqliteSessionStore", "class"),
    ("SqliteStreamArchive", "class"), ("Subagent", "class"), ("FunctionModel", "class"), ("TestModel", "class"),
    ("PythonTool", "class"), ("ToolResult", "class"), ("ToolsetLifecyclePolicy", "class"), ("Toolset", "class"),
    ("core_toolsets", "function"), ("environment_toolsets", "function"), ("filesystem_toolset", "function"),
    ("shell_toolset", "function"), ("host_io_toolset", "function"), ("task_toolset", "function"),
    ("context_toolset", "function"), ("tool_search_toolset", "function"), ("tool_proxy_toolset", "function"),
    ("combined_toolset", "function"), ("mcp_toolset", "function"), ("prepared_toolset", "function"),
    ("dynamic_toolset", "function"), ("prefixed_toolset", "function"), ("filtered_toolset", "function"),
    ("renamed_toolset", "function"), ("metadata_toolset", "function"), ("approval_required_toolset", "function"),
    ("deferred_toolset", "function"), ("sleep_echo", "function"),
]


def test_the_module_holds_its_entries_and_nothing_else():
    # Every attribute but the import system's own and `__version__`, in the order they were added.
    added = [name for name in vars(native) if name not in {"__name__", "__doc__", "__package__", "__loader__",
                                                            "__spec__", "__file__", "__version__"}]
    assert [(name, "class" if isinstance(getattr(native, name), type) else "function") for name in added] == SURFACE
    # The test probes are a module of their own, which only test builds make.
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("quorvantis._native._testing")


def test_the_probe_module_refuses_a_native_module_its_engine_did_not_make():
    if importlib.util.find_spec("_quorvantis_testing") is None:
        pytest.skip("the probe module comes with builds with tests")
    code = textwrap.dedent(
        """
        import sys, types
        sys.modules["quorvantis._native"] = types.ModuleType("quorvantis._native")
        try:
            import _quorvantis_testing
        except ImportError as error:
            print(error)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "quorvantis._native was not built with this module\n"


def entries():
    """Every public entry of the module, and every entry of the test-only probe module when built."""
    modules = [native]
    try:
        modules.append(importlib.import_module("_quorvantis_testing"))
    except ModuleNotFoundError:
        pass
    for module in modules:
        for name in dir(module):
            if not name.startswith("_"):
                yield module, name, getattr(module, name)


def test_every_entry_has_a_signature_a_home_module_and_a_sealed_class():
    names = set()
    for module, name, entry in entries():
        names.add(name)
        assert entry.__module__ == module.__name__, name
        assert inspect.getmodule(entry) is module, name
        inspect.signature(entry)
        assert entry.__text_signature__ and entry.__doc__, name
        if not isinstance(entry, type):
            assert isinstance(entry, types.BuiltinFunctionType), name
            continue
        assert entry.__name__ == entry.__qualname__ == name
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Subclass", (entry,), {})
        for member_name, member in vars(entry).items():
            if isinstance(member, (types.MethodDescriptorType, staticmethod)):
                method = getattr(entry, member_name)
                inspect.signature(method)
                assert method.__text_signature__ and method.__doc__, (name, member_name)
    assert {"version", "sleep_echo"} <= names


def test_the_module_declares_it_cannot_serve_subinterpreters():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import quorvantis._native")
        except Exception as error:
            print(type(error).__name__, error)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "does not support loading in subinterpreters" in out.stdout
    del interpreters


def test_a_second_module_object_has_a_state_of_its_own():
    code = textwrap.dedent(
        """
        import asyncio, importlib, sys
        import quorvantis._native as first
        del sys.modules["quorvantis._native"]
        second = importlib.import_module("quorvantis._native")
        assert first is not second and first.sleep_echo is not second.sleep_echo
        async def main():
            return await first.sleep_echo(1), await second.sleep_echo(2)
        print(asyncio.run(main()))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "(1, 2)"
