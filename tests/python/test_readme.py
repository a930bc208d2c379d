"""The README's Python blocks run as written, in order, as one program, and print what the README
shows after them, so the guide cannot drift from the API."""

import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
KEYS = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "QUORVANTIS_MODEL")


def blocks():
    return [(language, body) for language, body in FENCE.findall(README.read_text())]


def test_every_python_block_runs_and_prints_what_the_readme_shows(tmp_path):
    found = blocks()
    python = [body for language, body in found if language == "python"]
    assert python, "the README has no Python block"
    program = tmp_path / "readme_blocks.py"
    program.write_text("\n\n".join(python))
    # No key: the blocks that need a provider are skipped, and nothing touches the network.
    environment = {name: value for name, value in os.environ.items() if name not in KEYS}
    completed = subprocess.run([sys.executable, str(program)], cwd=tmp_path, env=environment,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    printed = completed.stdout.splitlines()
    # Each text block that follows a Python block is what it prints; a line may end before an id.
    expected = [body for (language, body), (previous, _) in zip(found[1:], found) if language == "text" and previous == "python"]
    assert expected
    position = 0
    for shown in (line for body in expected for line in body.splitlines()):
        while position < len(printed) and not printed[position].startswith(shown):
            position += 1
        assert position < len(printed), f"the README shows {shown!r}, the program printed:\n{completed.stdout}"
        position += 1
