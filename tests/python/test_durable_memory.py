"""A durable host's memory: what a store keeps stays within its budget and goes with the store, and
the memory of large texts goes back to the system once they are freed. The check runs in a fresh
interpreter, whose resident size is its own. In a sanitizer build it bounds the bytes the program
holds instead (the sanitizer's allocator keeps freed memory and its shadow resident): the same budget
and the same leak, though not the return to the system, which is that allocator's policy there. bench/durable_memory.py measures the same at 15 turns,
and the growth of a host making one short run per new session."""

import json
import os
import subprocess
import sys

from fresh_interpreter import fresh_environment

WORKER = os.path.join(os.path.dirname(__file__), "durable_memory_worker.py")
MB = 1 << 20


def test_a_session_of_large_tool_results_stays_small_and_gives_its_memory_back():
    # Ten turns: the history reaches 10 MB, held by every checkpoint of the late runs.
    done = subprocess.run([sys.executable, WORKER, "10"], capture_output=True, text=True, timeout=600,
                          env=fresh_environment())
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout.splitlines()[-1])
    assert figures["peak"] <= 400 * MB, figures
    assert figures["after"] - figures["start"] <= 64 * MB, figures
