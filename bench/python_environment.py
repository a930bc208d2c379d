"""End-to-end figures of an execution environment implemented in Python, as ratios measured in one
run (needs the test-only probe module `_quorvantis_testing` of a developer build):

- grep over 1,000 files of a dict-backed provider whose methods are coroutines, against the same
  grep on the native in-memory provider holding the same files;
- one `stat` of a coroutine method against one `stat` of a plain method.
"""

import asyncio
import time

import _quorvantis_testing as probe

FILES = {f"src/module_{i:04d}.py": f"import os\n\ndef f_{i}():\n    return {i}  # marker {i % 10}\n" for i in range(1_000)}
GREP = {"path": ".", "pattern": "marker 7", "include": "**/*.py"}
STAT = {"size": 1, "is_file": True, "is_dir": False}


class DictProvider:
    def __init__(self, files):
        self.files = files

    async def list(self, path):
        return list(self.files)

    async def stat(self, path):
        return {"size": len(self.files[path]), "is_file": True, "is_dir": False}

    async def read_text(self, path):
        return self.files[path]


class CoroutineStat:
    async def stat(self, path):
        return STAT


class PlainStat:
    def stat(self, path):
        return STAT


async def best(make, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = await make()
        samples.append(time.perf_counter() - start)
        assert "ok" in result, result
    return min(samples)


async def main():
    loop = asyncio.get_running_loop()
    python = DictProvider(FILES)
    grep_python = await best(lambda: probe.python_environment_call(python, loop, "grep", GREP), 5)
    grep_native = await best(lambda: probe.virtual_environment_call(FILES, "grep", GREP), 5)
    print(f"grep, 1,000 files, Python coroutines: {grep_python * 1e3:8.2f} ms")
    print(f"grep, 1,000 files, in-memory native:  {grep_native * 1e3:8.2f} ms   ratio {grep_python / grep_native:6.1f}x")

    coroutine, plain = CoroutineStat(), PlainStat()
    stat_coroutine = await best(lambda: probe.python_environment_call(coroutine, loop, "stat", {"path": "a"}), 200)
    stat_plain = await best(lambda: probe.python_environment_call(plain, loop, "stat", {"path": "a"}), 200)
    print(f"stat, coroutine method:               {stat_coroutine * 1e6:8.1f} us")
    print(f"stat, plain method:                   {stat_plain * 1e6:8.1f} us   ratio {stat_coroutine / stat_plain:6.2f}x")


if __name__ == "__main__":
    asyncio.run(main())
