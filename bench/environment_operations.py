"""Figures of the awaitable environment operations, as ratios measured in one run:

- 1,000 concurrent `read_text` on an in-memory provider awaited with `gather`, per call, against
  1,000 concurrent `sleep_echo(x, 0)`, the bare cost of one awaitable native call;
- `read_bytes` of a 10 MB file of a local provider against Python's own `open().read()` of it. The
  provider reads at most 8 MiB at once, so the file comes in two bounded halves, awaited together.
"""

import asyncio
import os
import tempfile
import time

from quorvantis import _native

CALLS = 1_000
SIZE = 10 * 1024 * 1024


async def best(make, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        await make()
        samples.append(time.perf_counter() - start)
    return min(samples)


def best_sync(call, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return min(samples)


async def main():
    memory = _native.EnvironmentProvider.virtual_provider(files={"a.txt": "alpha"})
    reads = await best(lambda: asyncio.gather(*(memory.read_text("a.txt") for _ in range(CALLS))), 5)
    echoes = await best(lambda: asyncio.gather(*(_native.sleep_echo(i, 0) for i in range(CALLS))), 5)
    print(f"read_text x{CALLS}, gathered: {reads / CALLS * 1e6:8.2f} us per call")
    print(f"sleep_echo x{CALLS}, gathered: {echoes / CALLS * 1e6:8.2f} us per call   ratio {reads / echoes:5.2f}x")

    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "big.bin")
        with open(path, "wb") as out:
            out.write(os.urandom(SIZE))
        local = _native.EnvironmentProvider.local(root)
        half = SIZE // 2

        async def native_read():
            first, second = await asyncio.gather(
                local.read_bytes("big.bin", 0, half), local.read_bytes("big.bin", half, None)
            )
            return first + second

        native = await best(native_read, 5)

        def python_read():
            with open(path, "rb") as source:
                return source.read()

        plain = best_sync(python_read, 5)
        assert await native_read() == python_read()
    print(f"read_bytes 10 MB, local provider: {native * 1e3:8.2f} ms")
    print(f"open().read() 10 MB:              {plain * 1e3:8.2f} ms   ratio {native / plain:5.2f}x")


if __name__ == "__main__":
    asyncio.run(main())
