"""End-to-end figures of a session store written in Python, as ratios measured in one run (needs the
test-only submodule `quorvantis._native._testing` of a developer build):

- one `load_session` of a coroutine method through the adapter, against a plain Python `await` of
  the same coroutine and against the adapter over a plain method.
"""

import asyncio
import time

from quorvantis._native import _testing as probe

TS = "2026-01-02T03:04:05Z"
SESSION = {"session_id": "s1", "created_at": TS, "updated_at": TS, "state": {"agent_id": "main", "started_at": TS}}


class CoroutineStore:
    async def load_session(self, session_id):
        return SESSION


class PlainStore:
    def load_session(self, session_id):
        return SESSION


async def best(make, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        await make()
        samples.append(time.perf_counter() - start)
    return min(samples)


async def load_session_figures(loop):
    coroutine, plain = CoroutineStore(), PlainStore()
    arguments = {"session_id": "s1"}
    through = await best(lambda: probe.python_store_call(coroutine, loop, "load_session", arguments), 300)
    direct = await best(lambda: coroutine.load_session("s1"), 300)
    plain_method = await best(lambda: probe.python_store_call(plain, loop, "load_session", arguments), 300)
    print(f"load_session, coroutine through the adapter: {through * 1e6:9.1f} us")
    print(f"load_session, plain Python await:            {direct * 1e6:9.1f} us   ratio {through / direct:8.1f}x")
    print(f"load_session, plain method via the adapter:  {plain_method * 1e6:9.1f} us   "
          f"ratio {through / plain_method:8.2f}x")


async def main():
    loop = asyncio.get_running_loop()
    await load_session_figures(loop)


if __name__ == "__main__":
    asyncio.run(main())
