"""An envd stdio daemon never outlives the process that started it, however that process ends."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from fresh_interpreter import fresh_environment

# The host starts a daemon that ignores its input, waits until it runs, and then ends as asked.
HOST = textwrap.dedent(
    """
    import os, sys, time
    from quorvantis import _native
    pid_file, ending = sys.argv[1], sys.argv[2]
    script = f"echo $$ > '{pid_file}.part' && mv '{pid_file}.part' '{pid_file}'; exec sleep 300"
    provider = _native.EnvironmentProvider.envd_stdio("sh", ["-c", script])
    while not os.path.exists(pid_file):
        time.sleep(0.01)
    if ending == "drop":
        del provider
        os._exit(0)
    if ending == "exit":
        os._exit(0)
    print("running", flush=True)
    sys.stdin.read()
    """
)


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def has_ended(pid):
    return process_state(pid) in (None, "Z")


@pytest.mark.parametrize("ending", ["drop", "exit", "killed"])
def test_the_daemon_ends_with_its_host(tmp_path, ending):
    pid_file = tmp_path / "daemon.pid"
    host = subprocess.Popen([sys.executable, "-c", HOST, str(pid_file), ending], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=fresh_environment())
    daemon = None
    try:
        if ending == "killed":
            assert host.stdout.readline() == "running\n"
            host.send_signal(signal.SIGKILL)
        host.wait(timeout=60)
        daemon = int(pid_file.read_text())
        # The kill comes as the host goes; the bound only keeps a failure from hanging the suite.
        deadline = time.monotonic() + 30
        while not has_ended(daemon) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert has_ended(daemon), f"daemon {daemon} outlived its host ({ending})"
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        host.stdout.close()
        host.stdin.close()
        if daemon is not None and not has_ended(daemon):
            os.kill(daemon, signal.SIGKILL)
