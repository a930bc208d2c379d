"""The environment of a fresh interpreter that imports the module: only what a test gives it, plus
the search path and, in a sanitizer build, the runtime the module needs preloaded."""

import os
import sys

# A sanitizer build's module can only load after its runtime was preloaded (make test SANITIZE=...).
_SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS")


def fresh_environment(**environment):
    inherited = {name: os.environ[name] for name in _SANITIZER_VARIABLES if name in os.environ}
    return {"PATH": os.environ.get("PATH", ""), "PYTHONPATH": os.pathsep.join(sys.path), **inherited, **environment}
