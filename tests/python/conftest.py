"""The build's test-only programs and modules live in the directory QUORVANTIS_TEST_MODULES names
(make test sets it): its probe module is importable as `_quorvantis_testing`."""

import importlib.util
import os
import sys

import pytest

PROBE_MODULE = "_quorvantis_testing"

_directory = os.environ.get("QUORVANTIS_TEST_MODULES")
if _directory:
    sys.path.insert(0, _directory)
    # And for the fresh interpreters the tests start.
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [_directory, os.environ.get("PYTHONPATH")]))


def pytest_configure(config):
    # The suites that need the probes skip without them (as against an installed wheel); a build
    # that names its test directory must have them, or those suites would skip unnoticed.
    if _directory and importlib.util.find_spec(PROBE_MODULE) is None:
        raise pytest.UsageError(f"QUORVANTIS_TEST_MODULES={_directory} holds no {PROBE_MODULE} module")
