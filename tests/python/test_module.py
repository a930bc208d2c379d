import inspect
import shutil
import subprocess
import sys
import threading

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
