"""End-to-end figures of live streams from Python, as ratios measured in one run.

- a run of 10,000 text deltas drained record by record with `AgentStream.recv`, against the same
  run whose records are all taken at once from `join()`;
- a CPU-bound Python loop while 1,000 `recv` calls wait on a stream whose run is held, against the
  loop alone: waiting receivers must cost the loop nothing.

Needs the test-only probe module `_quorvantis_testing` of a developer build (its session
whose model streams many deltas).
"""

import asyncio
import time

import quorvantis._native as native

try:
    import _quorvantis_testing as probe
except ImportError:
    probe = None

DELTAS = 10_000
PENDING = 1_000


async def drained_by_recv():
    stream = probe.delta_session(DELTAS).stream("go")
    count = 0
    while await stream.recv() is not None:
        count += 1
    await stream.join()
    return count


async def taken_from_join():
    return len((await probe.delta_session(DELTAS).stream("go").join()).events)


async def best_of(make, repeat=5):
    samples, value = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        value = await make()
        samples.append(time.perf_counter() - start)
    return min(samples), value


async def draining():
    await taken_from_join()  # warms the runtime up
    joined, records = await best_of(taken_from_join)
    received, count = await best_of(drained_by_recv)
    assert count == records, (count, records)
    print(f"{DELTAS} deltas, {records} records taken from join(): {joined * 1e3:8.2f} ms")
    print(f"{DELTAS} deltas, {count} records drained by recv:    {received * 1e3:8.2f} ms   "
          f"ratio {received / joined:5.2f}x   ({received / count * 1e6:.2f} us per record)")


def cpu_loop():
    start = time.perf_counter()
    total = 0
    for i in range(3_000_000):
        total += i * i % 7
    return time.perf_counter() - start


async def waiting_receivers():
    release = asyncio.Event()

    async def held(messages, info):
        await release.wait()
        return "done"

    alone = min(cpu_loop() for _ in range(5))
    stream = native.Agent(native.FunctionModel(held, asyncio.get_running_loop())).stream("go")
    pending = [asyncio.ensure_future(stream.recv()) for _ in range(PENDING)]
    await asyncio.sleep(0.2)
    beside = min(cpu_loop() for _ in range(5))
    release.set()
    received = await asyncio.gather(*pending)
    assert received[-1] is None or sum(event is not None for event in received) > 0
    print(f"CPU loop alone:                          {alone * 1e3:8.2f} ms")
    print(f"CPU loop beside {PENDING} pending recvs:        {beside * 1e3:8.2f} ms   ratio {beside / alone:5.2f}x")


async def main():
    if probe is None:
        print("live_stream: needs _quorvantis_testing (a developer build); skipped")
        return
    await draining()
    await waiting_receivers()


if __name__ == "__main__":
    asyncio.run(main())
