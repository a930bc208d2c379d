"""End-to-end figures of the awaitable bridge, as ratios measured in one run.

- 1,000 and 10,000 concurrent `sleep_echo(x, 50)` gathered, against one alone;
- the per-call cost of `sleep_echo(x, 0)` beside `asyncio.sleep(0)`;
- a native caller awaiting 1,000 trivial Python coroutine callbacks one after another, per call,
  beside a plain Python `await` of the same coroutine (needs the test-only probe module
  `_quorvantis_testing` of a developer build);
- the floor under both round trips: a pure-Python hop to another thread and back
  (`run_in_executor` on a one-thread pool), which pays the same two cross-thread wake-ups;
- the floor under the gathered rows: as many plain loop futures, completed together by one 50 ms
  timer and gathered, and the time the loop spends creating the native awaitables alone.
"""

import asyncio
import concurrent.futures
import resource
import time

import quorvantis._native as native

try:
    import _quorvantis_testing as probe
except ImportError:
    probe = None

VALUE = {"id": 7, "tags": ["a", "b"], "score": 0.5}


def best(samples):
    return min(samples)


async def timed(make, repeat=5):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        await make()
        samples.append(time.perf_counter() - start)
    return best(samples)


def usage():
    own = resource.getrusage(resource.RUSAGE_SELF)
    return own.ru_utime + own.ru_stime, own.ru_nvcsw + own.ru_nivcsw, time.thread_time()


async def costed(make, calls, repeat=3):
    # Wall time moves with the machine's load; CPU time and context switches per call much less.
    # Process CPU counts every thread, the loop thread's CPU only the caller's side.
    before = usage()
    wall = await timed(make, repeat)
    after = usage()
    total = calls * repeat
    cpu, switches, loop_cpu = ((a - b) / total for a, b in zip(after, before))
    return wall / calls, f"cpu {cpu * 1e6:7.2f} us (loop thread {loop_cpu * 1e6:6.2f} us), {switches:5.2f} switches"


async def concurrency():
    await native.sleep_echo(VALUE, 0)  # starts the runtime
    single = await timed(lambda: native.sleep_echo(VALUE, 50))
    print(f"sleep_echo(x, 50) alone:          {single * 1e3:8.2f} ms")
    for count in (1_000, 10_000):
        many = await timed(lambda: asyncio.gather(*(native.sleep_echo(VALUE, 50) for _ in range(count))), repeat=3)
        print(f"{count:>6} gathered:                  {many * 1e3:8.2f} ms   ratio {many / single:5.2f}x")
        floor = await timed(lambda: python_futures(count), repeat=3)
        print(f"{count:>6} python futures (floor):    {floor * 1e3:8.2f} ms   ratio {floor / single:5.2f}x")
        creating = best([await created(count) for _ in range(3)]) / count
        print(f"{count:>6} created, per awaitable:    {creating * 1e6:8.2f} us")


async def python_futures(count):
    loop = asyncio.get_running_loop()
    futures = [loop.create_future() for _ in range(count)]

    def complete():
        for future in futures:
            future.set_result(dict(VALUE))

    loop.call_later(0.05, complete)
    await asyncio.gather(*futures)


async def created(count):
    # The creation alone: far-off echoes, so no delivery runs meanwhile; then cancelled, and the
    # aborted operations' deliveries let through before the next figure.
    start = time.perf_counter()
    futures = [native.sleep_echo(VALUE, 3_600_000) for _ in range(count)]
    elapsed = time.perf_counter() - start
    for future in futures:
        future.cancel()
    await asyncio.sleep(0.1)
    return elapsed


async def per_call():
    calls = 20_000

    async def echo_loop():
        for _ in range(calls):
            await native.sleep_echo(VALUE, 0)

    async def sleep_loop():
        for _ in range(calls):
            await asyncio.sleep(0)

    echo, echo_cost = await costed(echo_loop, calls)
    sleep, sleep_cost = await costed(sleep_loop, calls)
    print(f"sleep_echo(x, 0) per call:        {echo * 1e6:8.2f} us   {echo_cost}")
    print(f"asyncio.sleep(0) per call:        {sleep * 1e6:8.2f} us   ratio {echo / sleep:5.2f}x   {sleep_cost}")
    return echo


async def callbacks():
    if probe is None:
        print("callbacks: skipped (build the tests to get the _bridge_probe module)")
        return None
    loop = asyncio.get_running_loop()
    calls = 1_000

    async def trivial():
        return 1

    async def native_loop():
        assert await probe.call_callback_times(trivial, loop, calls) == calls

    async def python_loop():
        for _ in range(calls):
            await trivial()

    native_time, native_cost = await costed(native_loop, calls, repeat=5)
    python_time = await timed(python_loop) / calls
    print(f"native-awaited callback per call: {native_time * 1e6:8.2f} us   {native_cost}")
    print(f"python await per call:            {python_time * 1e6:8.2f} us   ratio {native_time / python_time:5.1f}x")
    return native_time


async def thread_round_trip():
    loop = asyncio.get_running_loop()
    calls = 5_000
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        await loop.run_in_executor(pool, int)

        async def hop_loop():
            for _ in range(calls):
                await loop.run_in_executor(pool, int)

        hop = await timed(hop_loop, repeat=3) / calls
    return hop


async def main():
    await concurrency()
    echo = await per_call()
    callback = await callbacks()
    hop = await thread_round_trip()
    print(f"thread round trip (floor):        {hop * 1e6:8.2f} us   sleep_echo(x, 0) over it {echo / hop:5.2f}x")
    if callback is not None:
        print(f"{'':34}{'':11}   callback over it         {callback / hop:5.2f}x")


if __name__ == "__main__":
    asyncio.run(main())
