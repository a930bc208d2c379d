"""Durable runs in processes of their own on one SQLite file, for test_durable_liveness.py. Each
mode prints its outcome as one JSON line:

- `run PATH SECONDS`: a durable run whose one model call marks `PATH.started` and then blocks its
  thread for SECONDS, as a local model on CPU does, before it answers "answer";
- `observe PATH`: another process opens the file 35 s after the model call began (which starts its
  pass over unowned runs) and reads the run's status for a few seconds;
- `long_call PATH`: drives a run whose model call lasts 45 s, with an observer opening the file
  35 s after the call began, then reads the stored run;
- `run_until PATH [--elsewhere]`: as `run`, the model call blocking until `PATH.release` appears;
  with `--elsewhere` the process names its host "elsewhere" first (it runs in a host-name namespace
  of its own, as a process of another host);
- `killed PATH`: drives a run whose model call never ends, kills its process once the call began,
  then opens the file every half second until the run is ended;
- `paused PATH`: drives a run, stops its process (SIGSTOP) once its model call began, opens the
  file a lease's length later, reads the run, then lets the process go on and reads the stored run;
- `elsewhere_killed PATH`, `elsewhere_paused PATH`: `killed` (once the run was renewed) and
  `paused` with the run's process on another host;
- `held PATH`: four durable runs of one process (a session each), started one after another so that
  each model call blocks a worker of its own: once all four workers are held it marks
  `PATH.started`, and every call blocks until `PATH.release` appears;
- `held_workers PATH`: drives `held` with an observer that opens the file 35 s after the four
  calls began, reads every run, then releases the calls; then reads the stored runs.
"""

import asyncio
import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import time

import quorvantis._native as native
from fresh_interpreter import fresh_environment

SESSION = "session-liveness"
HERE = os.path.abspath(__file__)


def child(*arguments):
    return subprocess.Popen([sys.executable, HERE, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=fresh_environment())


@contextlib.contextmanager
def owning(process):
    """The run's process, killed on the way out if it is still there."""
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def outcome_of(process, timeout):
    out, err = process.communicate(timeout=timeout)
    if process.returncode != 0:
        return {"exit": process.returncode, "stderr": err[-2000:]}
    return json.loads(out.splitlines()[-1])


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.1)


def runs(path, session=SESSION):
    async def main():
        return await native.SqliteSessionStore(path).list_runs(session)
    return asyncio.run(main())


def renewal_column(path):
    """The run row's time column, which the owner's renewals raise, read by an outside reader."""
    done = subprocess.run(["sqlite3", path, "SELECT updated_at FROM run_records"], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


def elsewhere_prefix():
    """How to start a process under a host name of its own, or None where this machine cannot."""
    for prefix in (["unshare", "--uts"], ["unshare", "--user", "--map-root-user", "--uts"]):
        try:
            if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
                return prefix
        except OSError:
            return None
    return None


def child_elsewhere(*arguments):
    return subprocess.Popen([*elsewhere_prefix(), sys.executable, HERE, *arguments, "--elsewhere"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=fresh_environment())


async def run(path, seconds=None):
    loop = asyncio.get_running_loop()

    def reply(messages, info):
        with open(path + ".started", "w") as marker:
            marker.write(str(time.time()))
        if seconds is None:
            wait_for(lambda: os.path.exists(path + ".release"), 300, "the call was never released")
        else:
            time.sleep(float(seconds))
        return "answer"

    return await run_durably(path, SESSION, reply, loop)


async def run_durably(path, session, reply, loop):
    """One durable run of `session` whose model is `reply`: its outcome, or the error it raised."""
    runtime = native.AgentRuntime(native.FunctionModel(reply, loop), durable_session_id=session,
                                  session_store=native.SqliteSessionStore(path))
    try:
        result = await runtime.run("hello")
    except Exception as error:
        return {"error": f"{type(error).__name__} {error}"}
    return {"status": result.status, "output": result.output}


HELD_RUNS = 4


def held_sessions():
    return [f"{SESSION}-{index}" for index in range(HELD_RUNS)]


async def held(path):
    loop = asyncio.get_running_loop()

    def reply_of(entered, last):
        def reply(messages, info):
            loop.call_soon_threadsafe(entered.set)
            if last:
                with open(path + ".started", "w") as marker:
                    marker.write(str(time.time()))
            wait_for(lambda: os.path.exists(path + ".release"), 300, "the calls were never released")
            return "answer"
        return reply

    # One after another: each run's awaitable goes to a free worker, which its call then holds.
    tasks = []
    for index, session in enumerate(held_sessions()):
        entered = asyncio.Event()
        reply = reply_of(entered, index == HELD_RUNS - 1)
        tasks.append(asyncio.ensure_future(run_durably(path, session, reply, loop)))
        await asyncio.wait_for(entered.wait(), 60)
    return await asyncio.gather(*tasks)


def observe_held(path):
    wait_for(lambda: os.path.exists(path + ".started"), 120, "the four calls did not start")
    started = float(open(path + ".started").read())
    time.sleep(max(0.0, started + 35 - time.time()))
    opened_after = time.time() - started

    async def main():
        # Opening starts the pass over unowned runs in the background: read until a run changes,
        # or for a few seconds.
        store = native.SqliteSessionStore(path)
        deadline = time.monotonic() + 3
        while True:
            seen = [[(run["status"], run.get("terminal_error")) for run in await store.list_runs(session)]
                    for session in held_sessions()]
            if time.monotonic() > deadline or any(status != "running" for [(status, _)] in seen):
                return seen
            await asyncio.sleep(0.2)
    try:
        seen = asyncio.run(main())
    finally:
        open(path + ".release", "w").close()
    return {"opened_after": opened_after, "seen": seen}


def held_workers(path):
    with owning(child("held", path)) as owner:
        observed = outcome_of(child("observe_held", path), 180)
        owned = outcome_of(owner, 180)
    stored = [[run["status"] for run in runs(path, session)] for session in held_sessions()]
    return {"observed": observed, "owners": owned, "stored": stored}


def observe(path):
    # Started ahead, so that the file is opened at 35 s however long an interpreter takes to start.
    wait_for(lambda: os.path.exists(path + ".started"), 60, "the model call did not start")
    started = float(open(path + ".started").read())
    time.sleep(max(0.0, started + 35 - time.time()))
    opened_after = time.time() - started
    seen = None
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        [seen] = runs(path)
        if seen["status"] != "running":
            break
        time.sleep(0.2)
    return {"opened_after": opened_after, "status": seen["status"], "terminal_error": seen.get("terminal_error")}


def long_call(path):
    with owning(child("run", path, "45")) as owner:
        return drive_long_call(path, owner)


def drive_long_call(path, owner):
    observed = outcome_of(child("observe", path), 120)
    owned = outcome_of(owner, 120)
    [stored] = runs(path)
    return {"observed": observed, "owner": owned, "stored": {"status": stored["status"],
                                                             "terminal_error": stored.get("terminal_error")}}


def killed(path):
    with owning(child("run", path, "3600")) as owner:
        return drive_killed(path, owner, renewed_first=False)


def elsewhere_killed(path):
    if elsewhere_prefix() is None:
        return {"skipped": "no host-name namespace can be made here"}
    with owning(child_elsewhere("run_until", path)) as owner:
        return drive_killed(path, owner, renewed_first=True)


def drive_killed(path, owner, renewed_first):
    wait_for(lambda: os.path.exists(path + ".started"), 60, "the model call did not start")
    if renewed_first:
        written = renewal_column(path)
        wait_for(lambda: renewal_column(path) not in ("", written), 60, "the run was never renewed")
    os.kill(owner.pid, signal.SIGKILL)
    owner.wait()
    killed_at = time.time()
    # Its last renewal, read before any other process could have ended the run.
    renewed = renewal_column(path)
    polls = 0
    while True:
        polls += 1
        [seen] = runs(path)
        if seen["status"] != "running" or time.time() > killed_at + 120:
            break
        time.sleep(0.5)
    return {"renewed_at": renewed, "killed_at": killed_at, "polls": polls,
            "status": seen["status"], "terminal_error": seen.get("terminal_error"), "ended_at": seen["updated_at"]}


def paused(path):
    with owning(child("run_until", path)) as owner:
        return drive_paused(path, owner)


def elsewhere_paused(path):
    if elsewhere_prefix() is None:
        return {"skipped": "no host-name namespace can be made here"}
    with owning(child_elsewhere("run_until", path)) as owner:
        return drive_paused(path, owner)


def drive_paused(path, owner):
    wait_for(lambda: os.path.exists(path + ".started"), 60, "the model call did not start")
    os.kill(owner.pid, signal.SIGSTOP)
    stopped_at = time.time()
    try:
        # Nothing renews the run meanwhile: its lease runs out.
        time.sleep(max(0.0, stopped_at + 35 - time.time()))
        deadline = time.monotonic() + 3
        while True:
            [seen] = runs(path)
            if seen["status"] != "running" or time.monotonic() > deadline:
                break
            time.sleep(0.2)
    finally:
        open(path + ".release", "w").close()
        os.kill(owner.pid, signal.SIGCONT)
    owned = outcome_of(owner, 120)
    [stored] = runs(path)
    return {"observed": {"status": seen["status"], "terminal_error": seen.get("terminal_error")}, "owner": owned,
            "stored": {"run_id": stored["run_id"], "status": stored["status"],
                       "terminal_error": stored.get("terminal_error")}}


if __name__ == "__main__":
    mode, path, *rest = sys.argv[1:]
    if "--elsewhere" in rest:
        rest.remove("--elsewhere")
        socket.sethostname("elsewhere")
    if mode == "run":
        print(json.dumps(asyncio.run(run(path, *rest))), flush=True)
    elif mode == "run_until":
        print(json.dumps(asyncio.run(run(path))), flush=True)
    elif mode == "held":
        print(json.dumps(asyncio.run(held(path))), flush=True)
    else:
        modes = {"observe": observe, "long_call": long_call, "killed": killed, "observe_held": observe_held,
                 "held_workers": held_workers, "paused": paused, "elsewhere_killed": elsewhere_killed,
                 "elsewhere_paused": elsewhere_paused}
        print(json.dumps(modes[mode](path)), flush=True)
