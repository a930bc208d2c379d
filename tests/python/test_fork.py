"""Processes forked after the engine started (multiprocessing's fork start method, pre-fork servers):
a child starts what it needs afresh on first use, a store the child opens works, and a store it
inherited refuses use with a clear error, while the parent goes on. Every wait on a child is bounded:
a child that hangs fails the test."""

import asyncio
import gc
import json
import multiprocessing
import os
import subprocess
import sys

import pytest

import quorvantis._native as native
from quorvantis import errors
from fresh_interpreter import fresh_environment
from loopback_stub import loopback_without_proxy, stub  # noqa: F401 (fixtures)

# A hung child fails the test after this long, instead of hanging the suite.
CHILD_LIMIT = 120
CROSSED_FORK = ("session store failed: this process was forked after the store was opened, and a store's "
                "connection cannot cross a fork: open the store again in this process")

pytestmark = [
    pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                       reason="ThreadSanitizer ends a forked child that starts threads"),
    # Python warns of any fork in a process with threads; the engine's are the point here.
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

fork = multiprocessing.get_context("fork")


def reply(messages, info):
    return f"pid {os.getpid()}"


async def plain_run():
    agent = native.Agent(native.FunctionModel(reply, asyncio.get_running_loop()))
    return (await agent.run("go")).output


async def durable_run(store, session_id):
    runtime = native.AgentRuntime(native.FunctionModel(reply, asyncio.get_running_loop()),
                                  durable_session_id=session_id, session_store=store)
    result = await runtime.run("go")
    return result.status, result.raw_state["run_id"], result.output


def child_runs(path, index):
    """A pool child's job: a plain run, then a durable run on a store it opens itself."""
    async def main():
        store = native.SqliteSessionStore(path)
        return await plain_run(), await durable_run(store, f"child-{index}")
    return os.getpid(), asyncio.run(main())


# The parent's store, left here for the children it forks to find.
inherited = {}


def child_uses_inherited_store(path):
    """A pool child's job: the store it inherited refuses, directly and under a durable run; one it
    opens itself reads the parent's runs; letting the inherited one go ends nothing."""
    async def main():
        store = inherited["store"]
        refusals = []
        try:
            await store.list_runs("parent")
        except errors.StateError as error:
            refusals.append(str(error))
        try:
            await durable_run(store, "child-inherited")
        except errors.AgentError as error:
            refusals.append(str(error))
        own = native.SqliteSessionStore(path)
        statuses = [run["status"] for run in await own.list_runs("parent")]
        return refusals, statuses, await durable_run(own, "child-own")
    outcome = asyncio.run(main())
    inherited.clear()
    gc.collect()
    return outcome


def test_pool_children_run_plain_agents_and_durable_runs_on_one_file(tmp_path):
    path = str(tmp_path / "store.db")

    async def main():
        # The runtime's threads, a loop's wake-up and a store exist before the fork.
        store = native.SqliteSessionStore(path)
        assert (await plain_run()) == f"pid {os.getpid()}"
        assert (await durable_run(store, "parent"))[0] == "completed"
        # Forked from inside the running loop; the parent keeps running agents on it meanwhile.
        with fork.Pool(3) as pool:
            pending = pool.starmap_async(child_runs, [(path, index) for index in range(6)])
            meanwhile = [await plain_run() for _ in range(3)]
            done = await asyncio.to_thread(pending.get, CHILD_LIMIT)
        assert meanwhile == [f"pid {os.getpid()}"] * 3
        for pid, (plain, (status, run_id, durable)) in done:
            assert pid != os.getpid()
            assert plain == durable == f"pid {pid}" and status == "completed"
        # Each child's durable run is on the file, as the parent's store reads it.
        for index, (_, (_, (_, run_id, _))) in enumerate(done):
            assert [(run["run_id"], run["status"]) for run in await store.list_runs(f"child-{index}")] == [
                (run_id, "completed")]
        assert (await durable_run(store, "parent"))[0] == "completed"

    asyncio.run(main())


def test_a_store_opened_before_the_fork_refuses_use_in_the_child(tmp_path):
    path = str(tmp_path / "store.db")

    async def before():
        store = native.SqliteSessionStore(path)
        assert (await durable_run(store, "parent"))[0] == "completed"
        return store

    inherited["store"] = asyncio.run(before())
    try:
        with fork.Pool(1) as pool:
            refusals, statuses, own = pool.apply_async(child_uses_inherited_store, (path,)).get(CHILD_LIMIT)
    finally:
        store = inherited.pop("store")
    assert refusals[0] == CROSSED_FORK
    assert CROSSED_FORK in refusals[1]
    assert statuses == ["completed"] and own[0] == "completed"

    # The parent's store is its own still, and sees the child's run.
    async def after():
        assert [run["status"] for run in await store.list_runs("child-own")] == ["completed"]
        assert await store.list_runs("child-inherited") == []
        assert (await durable_run(store, "parent"))[0] == "completed"

    asyncio.run(after())


def child_runs_inherited_agent():
    async def main():
        return (await inherited["agent"].run("go")).output
    return asyncio.run(main())


def test_a_provider_model_made_before_the_fork_serves_the_child(stub):
    # Its connection pool lives on the parent's runtime, over the parent's connections: the child's
    # requests go through a pool of the child's own.
    port, control = stub
    control("/__stub/reset", {})
    control("/__stub/script", {"path": "/v1/chat/completions", "responses": [
        {"status": 200, "headers": [["Content-Type", "application/json"]], "body": json.dumps(
            {"id": "chat_1", "object": "chat.completion", "model": "m", "choices": [
                {"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "answered"}}]})}]})
    inherited["agent"] = native.Agent(native.ProviderModel.openai_chat(
        "m", api_key="k", base_url=f"http://127.0.0.1:{port}/v1"))
    try:
        assert child_runs_inherited_agent() == "answered"
        with fork.Pool(1) as pool:
            assert pool.apply_async(child_runs_inherited_agent).get(CHILD_LIMIT) == "answered"
        assert child_runs_inherited_agent() == "answered"
    finally:
        inherited.clear()
    assert sum(1 for request in control("/__stub/requests") if request["path"] == "/v1/chat/completions") == 3


# A child of os.fork() that ends as a program does, letting go of the store and the loop (with its
# wake-up) it inherited, in a fresh interpreter so that nothing of pytest is forked. The parent's
# store goes on after it.
FORKING_PROGRAM = """
import asyncio, gc, os, signal, sys
import quorvantis._native as native

def reply(messages, info):
    return "ok"

async def run(store=None):
    runtime = native.AgentRuntime(native.FunctionModel(reply, asyncio.get_running_loop()),
                                  durable_session_id=f"s-{os.getpid()}", session_store=store)
    return (await runtime.run("go")).status

async def in_child(store, path):
    try:
        await store.list_runs("x")
    except Exception as error:
        print(type(error).__name__, error, flush=True)
    print(await run(), await run(native.SqliteSessionStore(path)), flush=True)

path = sys.argv[1]
loop = asyncio.new_event_loop()
store = native.SqliteSessionStore(path)
assert loop.run_until_complete(run(store)) == "completed"
child = os.fork()
if child == 0:
    signal.alarm(100)  # a hung child ends, and its parent says so
    asyncio.run(in_child(store, path))
    del store, loop
    gc.collect()
else:
    _, status = os.waitpid(child, 0)
    # On a new loop: the child's copy of this one, closing, unregistered its self-pipe from the
    # selector they share (asyncio's own matter).
    loop.close()
    assert asyncio.run(run(store)) == "completed"
    print("child exit", os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_forked_child_that_exits_normally_ends(tmp_path):
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKING_PROGRAM,
                           str(tmp_path / "store.db")], capture_output=True, text=True, timeout=CHILD_LIMIT,
                          env=fresh_environment())
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"StateError {CROSSED_FORK}", "completed completed", "child exit 0"], done.stderr
