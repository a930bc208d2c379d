import os
import sys

# Test-only native modules (the C-API probe) are built into the build tree.
_modules = os.environ.get("QUORVANTIS_TEST_MODULES")
if _modules:
    sys.path.insert(0, _modules)
