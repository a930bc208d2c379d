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


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_the_module_exports_only_its_init_function():
    out = subprocess.run(["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit__native"]


def entries():
    """Every public entry of the module, and every entry of its test-only submodule when built."""
    modules = [native]
    if hasattr(native, "_testing"):
        modules.append(native._testing)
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
