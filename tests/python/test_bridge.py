"""The awaitable bridge, JSON conversion and Python callbacks awaited from native code."""

import asyncio
import gc
import inspect
import json
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quorvantis._native as native
from quorvantis import errors

probe = pytest.importorskip("_quorvantis_testing")


def run(coroutine):
    return asyncio.run(coroutine)


def test_sleep_echo_round_trips_json():
    async def main():
        return await native.sleep_echo({"b": 1, "a": [1, 2.0]}, 10)

    result = run(main())
    assert result == {"a": [1, 2.0], "b": 1}
    assert list(result) == ["a", "b"]
    assert type(result["a"][1]) is float
    assert str(inspect.signature(native.sleep_echo)) == "(value, delay_ms=0)"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ((1, 2), [1, 2]),
        ({"z": {"y": 1, "x": [True, None]}}, {"z": {"x": [True, None], "y": 1}}),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        (1.0, 1.0),
        ("naïve ☃", "naïve ☃"),
        ({1: "int key"}, {"1": "int key"}),
    ],
)
def test_sleep_echo_values(value, expected):
    async def main():
        return await native.sleep_echo(value)

    result = run(main())
    assert result == expected and type(result) is type(expected)


def test_sleep_echo_waits_about_the_delay():
    async def main():
        start = time.perf_counter()
        await native.sleep_echo({"a": 1}, delay_ms=50)
        return time.perf_counter() - start

    assert 0.045 <= run(main()) < 1.0


@pytest.mark.parametrize(
    "args, error, message, notes",
    [
        ((1, -1), OverflowError, "can't convert negative int to unsigned", ["while processing 'delay_ms'"]),
        ((1, 1.5), TypeError, "'float' object cannot be interpreted as an integer", ["while processing 'delay_ms'"]),
        ((1, "5"), TypeError, "'str' object cannot be interpreted as an integer", ["while processing 'delay_ms'"]),
        (({1, 2},), TypeError, "Object of type set is not JSON serializable", None),
        (({"x": math.nan},), ValueError, "value is not JSON serializable: ", None),
        ((), TypeError, "sleep_echo() missing 1 required argument: 'value'", None),
    ],
)
def test_sleep_echo_bad_arguments_fail_the_call_itself(args, error, message, notes):
    async def main():
        with pytest.raises(error) as caught:
            native.sleep_echo(*args)
        assert type(caught.value) is error
        assert message in str(caught.value)
        assert getattr(caught.value, "__notes__", None) == notes

    run(main())


def test_awaitables_need_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        native.sleep_echo(1)


def test_cancelling_the_future_aborts_the_native_operation():
    async def main():
        before = probe.tracked_counts()
        future = probe.tracked_sleep(60_000)
        await asyncio.sleep(0.02)
        future.cancel()
        deadline = time.monotonic() + 60
        while probe.tracked_counts()["unwound"] == before["unwound"] and time.monotonic() < deadline:
            await asyncio.sleep(0.001)
        after = probe.tracked_counts()
        assert after["started"] == before["started"] + 1
        assert after["unwound"] == before["unwound"] + 1
        assert after["finished"] == before["finished"]
        assert future.cancelled()

    run(main())


def test_futures_cancelled_before_a_worker_took_them_still_abort_their_operations():
    # Cancelled in the same step of the loop that made them: most are still waiting for a worker to
    # start them, and each must still be aborted once started, never left to run to its end.
    async def main():
        before = probe.tracked_counts()
        futures = [probe.tracked_sleep(60_000) for _ in range(200)]
        for future in futures:
            future.cancel()
        deadline = time.monotonic() + 60
        while probe.tracked_counts()["unwound"] < before["unwound"] + 200 and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        after = probe.tracked_counts()
        assert after["unwound"] - before["unwound"] == 200
        assert after["finished"] == before["finished"]
        assert all(future.cancelled() for future in futures)

    run(main())


def test_cancelled_echo_never_delivers():
    async def main():
        future = native.sleep_echo("late", 20)
        future.cancel()
        await asyncio.sleep(0.06)
        assert future.cancelled()
        with pytest.raises(asyncio.CancelledError):
            await future

    run(main())


def test_closing_the_loop_early_neither_crashes_nor_delivers(capfd):
    loop = asyncio.new_event_loop()

    async def start():
        return native.sleep_echo({"a": 1}, 30)

    future = loop.run_until_complete(start())
    loop.close()
    time.sleep(0.1)
    assert not future.done()
    del future
    gc.collect()
    captured = capfd.readouterr()
    assert captured.err == ""


class ReaderlessLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors, as a proactor loop."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def count_wakeups(loop):
    # Every way a worker can wake the loop: the bridge's reader, or call_soon_threadsafe.
    wakeups = {"reader": 0, "call_soon_threadsafe": 0}
    add_reader, call_soon_threadsafe = loop.add_reader, loop.call_soon_threadsafe

    def counting_add_reader(fd, callback, *args):
        def counted(*callback_args):
            wakeups["reader"] += 1
            return callback(*callback_args)

        return add_reader(fd, counted, *args)

    def counting_call_soon_threadsafe(callback, *args, **kwargs):
        wakeups["call_soon_threadsafe"] += 1
        return call_soon_threadsafe(callback, *args, **kwargs)

    loop.add_reader = counting_add_reader
    loop.call_soon_threadsafe = counting_call_soon_threadsafe
    return wakeups


@pytest.mark.parametrize(
    "loop_class, wakes_by",
    [(asyncio.SelectorEventLoop, "reader"), (ReaderlessLoop, "call_soon_threadsafe")],
)
def test_results_ready_together_wake_the_loop_once(loop_class, wakes_by):
    loop = loop_class()
    wakeups = count_wakeups(loop)

    async def main():
        cancelled = native.sleep_echo("cancelled", 5)
        futures = [native.sleep_echo(index, 5) for index in range(100)]
        cancelled.cancel()
        # The loop does not turn while every operation ends (the cancelled one too, as its
        # done-callback has not run yet), so all results wait for one wake-up.
        loop = asyncio.get_running_loop()
        deadline = time.monotonic() + 60
        while probe.queued_loop_jobs(loop) < 101 and time.monotonic() < deadline:
            time.sleep(0.005)
        assert probe.queued_loop_jobs(loop) == 101
        assert await asyncio.gather(*futures) == list(range(100))
        assert cancelled.cancelled()
        # A later result is a batch of its own.
        assert await native.sleep_echo("later", 0) == "later"

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert wakeups == {"reader": 0, "call_soon_threadsafe": 0} | {wakes_by: 2}


def test_the_coroutines_of_one_step_s_tool_calls_reach_the_loop_with_one_wake_up():
    loop = asyncio.SelectorEventLoop()
    wakeups = count_wakeups(loop)
    names = ["first", "second", "third"]

    async def tool(context, arguments):
        return arguments["n"]

    # Tools that declare what they need of the context run in parallel.
    declared = {"quorvantis_tool_dependencies": {"profile": "filtered", "host_capabilities": [],
                                                 "context_capabilities": [], "shell_environment": False}}

    async def main():
        tools = [native.PythonTool(name, None, {"type": "object"}, tool, loop, metadata=declared) for name in names]
        calls = [{"id": f"call_{name}", "name": name, "arguments": {"n": n}} for n, name in enumerate(names)]
        model = native.TestModel(responses=[native.TestModel.tool_call_response(calls), {"text": "done"}])
        result = await native.Agent(model, tools=tools).run("go")
        returns = [part for message in result.messages for part in message["parts"] if part["kind"] == "tool_return"]
        assert result.output == "done" and [part["content"] for part in returns] == [0, 1, 2]

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    # The worker starts every call before it wakes the loop: one wake-up for the calls (which end at
    # once, there), one for the run's result.
    assert wakeups == {"reader": 2, "call_soon_threadsafe": 0}


def test_every_loop_gets_its_results_and_closing_it_closes_its_wake_fd():
    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    async def main(index):
        return await asyncio.gather(native.sleep_echo(index), native.sleep_echo(index, 1))

    # A loop's address is often a freed loop's: the new one must still be woken.
    assert run(main(-1)) == [-1, -1]
    before = open_fds()
    for index in range(50):
        assert run(main(index)) == [index, index]
    gc.collect()
    assert open_fds() <= before


def test_a_stopped_loop_gets_its_results_when_it_runs_again():
    loop = asyncio.new_event_loop()

    async def start():
        return [probe.tracked_sleep(50) for _ in range(3)]

    try:
        finished = probe.tracked_counts()["finished"]
        futures = loop.run_until_complete(start())
        deadline = time.monotonic() + 10
        while probe.tracked_counts()["finished"] < finished + 3 and time.monotonic() < deadline:
            time.sleep(0.005)  # the results arrive while the loop is stopped
        assert not any(future.done() for future in futures)
        assert loop.run_until_complete(asyncio.gather(*futures)) == [50, 50, 50]
    finally:
        loop.close()


def test_runtime_threads_are_named():
    async def main():
        await native.sleep_echo(1)

    run(main())
    names = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as comm:
            names.add(comm.read().strip())
    assert "quorvantis-py" in names


def test_import_starts_no_runtime_until_first_awaitable_and_one_serves_all():
    code = textwrap.dedent(
        """
        import asyncio, os, quorvantis._native as native
        import _quorvantis_testing as probe
        def count():
            # Threads named for the runtime: a sanitizer's own thread is no business of this test.
            names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]
            return names.count('quorvantis-py')
        before = count()
        async def main():
            await native.sleep_echo(1)
            await probe.tracked_sleep(1)
        asyncio.run(main())
        print(before, count())
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    before, after = map(int, out.stdout.split())
    assert (before, after) == (0, 4)  # none, then the runtime's 4 workers for every caller


@pytest.mark.parametrize(
    "kind, name",
    list(enumerate(["QuorvantisError", "AgentError", "ModelError", "ToolError", "OutputError", "Cancelled",
                    "StreamError", "StateError"])),
)
def test_future_error_kinds_select_the_exception_class(kind, name):
    async def main():
        with pytest.raises(errors.QuorvantisError) as caught:
            await probe.fail_with(kind, "it broke")
        assert type(caught.value) is getattr(errors, name)
        assert str(caught.value) == "it broke"

    run(main())


def test_coded_error_becomes_state_error_with_code():
    async def main():
        with pytest.raises(errors.StateError) as caught:
            await probe.fail_with(8, "no live run", "no_active_run")
        assert caught.value.code == "no_active_run"
        assert str(caught.value) == "no live run"

    run(main())


def test_without_the_errors_module_the_message_arrives_as_runtime_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "quorvantis.errors", None)

    async def main():
        with pytest.raises(RuntimeError) as caught:
            await probe.fail_with(8, "lost code", "c")
        assert type(caught.value) is RuntimeError
        assert str(caught.value) == "lost code"

    run(main())


def test_a_failed_result_conversion_fails_with_quorvantis_error():
    def converter(value):
        raise ValueError(f"cannot convert {value}")

    async def main():
        assert await probe.deliver_converted(3, lambda value: value * 2) == 6
        with pytest.raises(errors.QuorvantisError) as caught:
            await probe.deliver_converted(3, converter)
        assert type(caught.value) is errors.QuorvantisError
        assert str(caught.value) == "ValueError: cannot convert 3"

    run(main())


def test_an_undeliverable_error_fails_the_future_instead_of_leaving_it_pending(monkeypatch):
    class Broken(Exception):
        def __init__(self, message):
            raise KeyError("no constructor today")

    monkeypatch.setattr(errors, "ToolError", Broken)

    async def main():
        with pytest.raises(RuntimeError) as caught:
            await asyncio.wait_for(probe.fail_with(3, "tool retry limit"), 2)
        assert str(caught.value) == "KeyError: 'no constructor today'"

    run(main())


def test_callback_coroutine_result_arrives():
    async def double(value):
        await asyncio.sleep(0.001)
        return {"doubled": value * 2}

    async def main():
        loop = asyncio.get_running_loop()
        return await probe.call_callback(double, loop, 21)

    assert run(main()) == {"doubled": 42}


def test_callback_exception_arrives_unchanged():
    class Refused(Exception):
        pass

    async def refuse(value):
        raise Refused(f"no {value}")

    async def main():
        loop = asyncio.get_running_loop()
        with pytest.raises(errors.QuorvantisError) as caught:
            await probe.call_callback(refuse, loop, "thanks")
        return str(caught.value)

    assert run(main()) == "test_callback_exception_arrives_unchanged.<locals>.Refused: no thanks"


def test_a_task_factory_that_refuses_the_coroutine_is_the_outcome():
    class Refused(Exception):
        pass

    def refuse(loop, coroutine, **options):
        raise Refused("no tasks today")

    async def double(value):
        return value * 2

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_task_factory(refuse)
        try:
            with pytest.raises(errors.QuorvantisError) as caught:
                await probe.call_callback(double, loop, 21)
        finally:
            loop.set_task_factory(None)
        return str(caught.value)

    assert run(main()) == (
        "test_a_task_factory_that_refuses_the_coroutine_is_the_outcome.<locals>.Refused: no tasks today")


@pytest.mark.parametrize(
    "callback, if_awaitable, expected",
    [
        (lambda value: value + 1, True, 2),  # a plain value, tested first: no loop involved
        (lambda value: value + 1, False, "TypeError: A coroutine object is required"),  # always scheduled
    ],
)
def test_scheduling_rules(callback, if_awaitable, expected):
    async def main():
        loop = asyncio.get_running_loop()
        try:
            return await probe.call_callback(callback, loop, 1, if_awaitable=if_awaitable)
        except errors.QuorvantisError as error:
            return str(error)

    assert run(main()) == expected


def test_a_callback_coroutine_runs_as_a_task_in_a_context_of_its_own():
    import contextvars
    marker = contextvars.ContextVar("marker", default="unset")

    async def seen(value):
        before = marker.get()
        marker.set(value)  # stays in the callback's own context
        await asyncio.sleep(0)
        return before, asyncio.current_task() is not None

    async def main():
        loop = asyncio.get_running_loop()
        marker.set("caller")
        first = await probe.call_callback(seen, loop, "first")
        second = await probe.call_callback(seen, loop, "second")
        return first, second, marker.get()

    assert run(main()) == (["unset", True], ["unset", True], "caller")


def test_callback_on_another_threads_loop():
    other = asyncio.new_event_loop()
    thread = threading.Thread(target=other.run_forever, daemon=True)
    thread.start()
    seen = {}

    async def where(value):
        seen["loop"] = asyncio.get_running_loop()
        return value

    async def main():
        return await probe.call_callback(where, other, "x")

    try:
        assert run(main()) == "x"
        assert seen["loop"] is other
    finally:
        other.call_soon_threadsafe(other.stop)
        thread.join()
        other.close()


def test_abandoning_the_wait_cancels_the_coroutine():
    state = {}

    async def slow(value):
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            state["cancelled"] = True
            raise

    async def main():
        loop = asyncio.get_running_loop()
        result = await probe.call_callback(slow, loop, 0, abandon_after_ms=20)
        for _ in range(200):
            if state.get("cancelled"):
                break
            await asyncio.sleep(0.005)
        return result

    assert run(main()) == "abandoned"
    assert state.get("cancelled") is True


def test_a_coroutine_that_finishes_at_once_is_seen_without_a_tick():
    async def immediate():
        return 1

    async def main():
        loop = asyncio.get_running_loop()
        start = time.perf_counter()
        assert await probe.call_callback_times(immediate, loop, 50) == 50
        return (time.perf_counter() - start) / 50

    # Far below the 10 ms a polling wait would cost per call.
    assert run(main()) < 0.005


async def _finishes_at_once():
    return 1


async def _suspends_once():
    await asyncio.sleep(0)
    return 1


@pytest.mark.parametrize("coroutine", [_finishes_at_once, _suspends_once])
def test_a_native_wait_leaves_no_references_to_release_per_call(coroutine):
    # A reference dropped on a worker without the lock is queued for the main thread: a call must
    # let go of its own under the lock, so only the probe's fixed few are ever queued.
    async def queued_by(times):
        before = probe.deferred_releases()
        assert await probe.call_callback_times(coroutine, asyncio.get_running_loop(), times) == times
        return probe.deferred_releases() - before

    async def main():
        return await queued_by(1), await queued_by(40)

    once, many = run(main())
    assert many == once


@pytest.mark.parametrize("asynchronous", [False, True])
def test_agent_runs_leave_no_references_to_release(asynchronous):
    async def tool(context, arguments):
        if asynchronous:
            await asyncio.sleep(0)
        return arguments["n"] + 1

    def reply(messages, info):
        returned = any(part["kind"] == "tool_return" for message in messages for part in message["parts"])
        return "done" if returned else {"tool_calls": [{"id": "c1", "name": "inc", "arguments": {"n": 1}},
                                                       {"id": "c2", "name": "inc", "arguments": {"n": 2}}]}

    async def async_reply(messages, info):
        return reply(messages, info)

    async def main():
        loop = asyncio.get_running_loop()
        agent = native.Agent(native.FunctionModel(async_reply if asynchronous else reply, loop),
                             tools=[native.PythonTool("inc", None, {"type": "object"}, tool, loop)])
        assert (await agent.run("go")).output == "done"
        before = probe.deferred_releases()
        for _ in range(10):
            assert (await agent.run("go")).output == "done"
        return probe.deferred_releases() - before

    assert run(main()) == 0


def test_conversion_prefers_model_dump_json_then_model_dump():
    class Both:
        def model_dump_json(self):
            return '{"via": "json", "n": 1.0}'

        def model_dump(self):
            return {"via": "dump"}

    class DumpOnly:
        def model_dump(self):
            return {"nested": (1, 2)}

    class BadText:
        def model_dump_json(self):
            return 5

    async def main():
        assert await native.sleep_echo(Both()) == {"n": 1.0, "via": "json"}
        assert await native.sleep_echo(DumpOnly()) == {"nested": [1, 2]}
        with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
            native.sleep_echo(BadText())

    run(main())


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), {}),
        ((None,), {}),
        (({"b": 1, "a": {"z": None}},), {"a": {"z": None}, "b": 1}),
    ],
)
def test_metadata_conversion(args, expected):
    result = probe.to_metadata(*args)
    assert result == expected and list(result) == list(expected)


def key_orders(value):
    if isinstance(value, dict):
        return [list(value), *(key_orders(item) for item in value.values())]
    if isinstance(value, list):
        return [key_orders(item) for item in value]
    return None


def test_keys_repeated_over_many_objects_convert_as_json_loads_reads_them():
    # More distinct keys than one conversion reuses, prefixes of one another, non-ASCII, each met in
    # many objects at several depths.
    names = [f"k{i}" for i in range(70)] + ["", "a", "ab", "é", "日本"]
    value = {"outer": [{name: {name: i, "a": [name]} for name in names[i % 7::3]} for i in range(12)],
             **{name: len(name) for name in names}}
    result = probe.to_metadata(value)
    expected = json.loads(json.dumps(value, sort_keys=True))
    assert result == expected and key_orders(result) == key_orders(expected)


@pytest.mark.parametrize("value", [[1], "text", 3])
def test_metadata_must_be_an_object(value):
    with pytest.raises(ValueError, match="^metadata must be a JSON object$"):
        probe.to_metadata(value)


def test_plain_callbacks_are_called_on_a_runtime_worker_under_the_lock():
    def plain(argument):
        # The lock is held: no other Python thread runs meanwhile, and a wait releases it as usual.
        time.sleep(0.01)
        return threading.get_ident(), argument

    async def main():
        loop = asyncio.get_running_loop()
        return await probe.call_callback(plain, loop, "x", if_awaitable=True), threading.get_ident()

    (ident, argument), loop_ident = run(main())
    assert argument == "x" and ident != loop_ident


def test_futures_cancelled_while_their_results_are_queued_raise_nothing():
    async def main():
        loop = asyncio.get_running_loop()
        reports = []
        loop.set_exception_handler(lambda _loop, context: reports.append(context))
        futures = [native.sleep_echo(i, 1) for i in range(1000)]
        time.sleep(0.2)  # the loop is busy while the deliveries queue up behind it
        for future in futures:
            future.cancel()
        await asyncio.sleep(0.05)
        assert all(future.cancelled() for future in futures)
        return reports

    assert run(main()) == []


def test_ten_thousand_bridge_calls_leak_nothing():
    value = {"k": [1, 2.5, "x"]}

    async def coroutine_callback(argument):
        return argument

    def plain_callback(argument):
        return argument

    async def rounds(count):
        loop = asyncio.get_running_loop()
        for _ in range(count):
            assert await native.sleep_echo(value) == value
            assert await probe.call_callback(coroutine_callback, loop, value) == value
        for _ in range(count // 5):
            assert await probe.call_callback(plain_callback, loop, value, if_awaitable=True) == value
        for _ in range(count // 5):
            future = probe.tracked_sleep(60_000)
            future.cancel()
        await asyncio.sleep(0.05)

    async def settle():
        # Cancelled native sleeps let go of their objects when their threads next run, which on a
        # busy machine can be later than any fixed pause: sample until the count stops falling.
        lowest = None
        for _ in range(40):
            native.version()  # entering the module releases what native threads dropped
            gc.collect()
            blocks = sys.getallocatedblocks()
            if lowest is not None and blocks >= lowest:
                break
            lowest = blocks
            await asyncio.sleep(0.1)
        return lowest

    async def main():
        await rounds(500)
        before, references = await settle(), sys.getrefcount(value)
        await rounds(10_000)
        after = await settle()
        return after - before, sys.getrefcount(value) - references

    grown, references = run(main())
    assert references == 0
    assert grown < 1_000, grown  # one object kept per call would be 10,000 and more


def test_a_batch_left_by_a_closed_loop_does_not_crash_the_exit():
    # The result arrives while the loop is stopped; closing the loop drops its wake-up, so the batch
    # stays queued until the process ends, after the interpreter is gone.
    code = textwrap.dedent("""
        import asyncio, time
        import quorvantis._native as native

        loop = asyncio.new_event_loop()

        async def start():
            return native.sleep_echo({"x": 1}, 20)

        future = loop.run_until_complete(start())
        time.sleep(0.3)
        loop.close()
        print("closed", future.done())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, (out.returncode, out.stderr)
    assert out.stdout.strip() == "closed False"
