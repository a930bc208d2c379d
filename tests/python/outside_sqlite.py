"""SQL on a store's file from another process, as any outside reader or writer of it would run.

Never open a store's file with Python's `sqlite3` in the process that has the store open: the engine
has an SQLite of its own, and two SQLite libraries in one process each keep their own table of the
process's POSIX locks, so closing a connection of one drops the locks the other's connections hold.
Another process follows SQLite's locking like any other."""

import json
import subprocess
import sys

_PROGRAM = r"""
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30)
results = []
with db:  # one transaction for every statement
    for sql, params in json.load(sys.stdin):
        results.append([list(row) for row in db.execute(sql, params)])
db.close()
json.dump(results, sys.stdout)
"""


def run(path, *statements):
    """Runs each `(sql, params)` in one transaction of another process; returns each one's rows."""
    done = subprocess.run([sys.executable, "-c", _PROGRAM, str(path)], capture_output=True, text=True,
                          input=json.dumps([[sql, list(params)] for sql, params in statements]))
    assert done.returncode == 0, done.stderr
    return [[tuple(row) for row in rows] for rows in json.loads(done.stdout)]


def query(path, sql, params=()):
    """The rows of one statement, run in another process."""
    [rows] = run(path, (sql, params))
    return rows


def integrity(path):
    """What `PRAGMA integrity_check` says of the file: "ok" when it is whole."""
    return "\n".join(message for (message,) in query(path, "PRAGMA integrity_check"))
