"""End-to-end figures of a session store written in Python, as ratios measured in one run (needs the
test-only probe module `_quorvantis_testing` of a developer build):

- one `load_session` of a coroutine method through the adapter, against a plain Python `await` of
  the same coroutine and against the adapter over a plain method;
- 10,000 stream records appended and replayed through the adapter, in MB/s each way, against
  `json.loads(json.dumps(records))` of the same records.
"""

import asyncio
import json
import time

from quorvantis._native import PythonSessionStore
import _quorvantis_testing as probe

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
    through_coroutine, through_plain = PythonSessionStore(coroutine, loop), PythonSessionStore(plain, loop)
    arguments = {"session_id": "s1"}
    through = await best(lambda: probe.session_store_call(through_coroutine, "load_session", arguments), 300)
    direct = await best(lambda: coroutine.load_session("s1"), 300)
    plain_method = await best(lambda: probe.session_store_call(through_plain, "load_session", arguments), 300)
    print(f"load_session, coroutine through the adapter: {through * 1e6:9.1f} us")
    print(f"load_session, plain Python await:            {direct * 1e6:9.1f} us   ratio {through / direct:8.1f}x")
    print(f"load_session, plain method via the adapter:  {plain_method * 1e6:9.1f} us   "
          f"ratio {through / plain_method:8.2f}x")


class StreamStore:
    def __init__(self):
        self.records = []

    async def append_stream_records(self, session_id, run_id, records):
        self.records = records

    async def replay_stream_records(self, session_id, run_id):
        return self.records


def stream_records(count):
    template = probe.store_record_samples()["stream_record"]
    event = {**template["event"], "run_id": "r1", "conversation_id": "c1"}
    return [{**template, "sequence": i + 1, "event": event} for i in range(count)]


async def stream_figures(loop):
    records = stream_records(10_000)
    megabytes = len(json.dumps(records)) / 1e6
    store = PythonSessionStore(StreamStore(), loop)
    append = await best(lambda: probe.session_store_call(
        store, "append_stream_records", {"session_id": "s1", "run_id": "r1", "records": records}), 5)
    replay = await best(lambda: probe.session_store_call(
        store, "replay_stream_records", {"session_id": "s1", "run_id": "r1"}), 5)

    async def round_trip():
        json.loads(json.dumps(records))
    baseline = await best(round_trip, 5)
    print(f"10,000 stream records, {megabytes:.2f} MB of JSON")
    print(f"append through the adapter: {megabytes / append:8.1f} MB/s   ratio to json round trip "
          f"{baseline / append:6.2f}x")
    print(f"replay through the adapter: {megabytes / replay:8.1f} MB/s   ratio to json round trip "
          f"{baseline / replay:6.2f}x")
    print(f"json.loads(json.dumps()):   {megabytes / baseline:8.1f} MB/s")


async def main():
    loop = asyncio.get_running_loop()
    await load_session_figures(loop)
    await stream_figures(loop)


if __name__ == "__main__":
    asyncio.run(main())
