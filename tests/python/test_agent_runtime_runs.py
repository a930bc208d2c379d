"""`AgentRuntime` runs: `run` and `run_stream` continue the runtime's one session, in memory or recorded in
its session store (SQLite or a store written in Python), and `resume_after_hitl_by_id` continues a durable run
that waits for approval, also from another runtime on the same store."""

import asyncio
import json
import shutil
import subprocess
import time

import pytest

import quorvantis._native as native
from quorvantis import errors

testing = pytest.importorskip("_quorvantis_testing")

SCHEMA = {"type": "object"}
NOT_BOUND = "agent runtime is not bound to a durable session store"
BUSY = "runtime is busy"


def is_prompt(part):
    """A user prompt the caller gave, not context the runtime injected."""
    return part["kind"] == "user_prompt" and "quorvantis_context_origin" not in part.get("metadata", {})


def prompt_and_returns(messages):
    """The last user prompt's text and whether a tool return came after it."""
    for index in range(len(messages) - 1, -1, -1):
        for part in messages[index].get("parts", []):
            if is_prompt(part):
                text = "".join(item["text"] for item in part["content"])
                later = [p for m in messages[index:] for p in m.get("parts", []) if p["kind"] == "tool_return"]
                return text, bool(later)
    return "", False


def scripted(tool_prompts=(), seen=None):
    """A model callback answering "re: <prompt>"; for a prompt in `tool_prompts` it first calls the tool "a"."""

    def reply(messages, info):
        if seen is not None:
            seen.append(messages)
        prompt, answered = prompt_and_returns(messages)
        if prompt in tool_prompts and not answered:
            return {"tool_calls": [{"id": f"call-{prompt}", "name": "a", "arguments": {}}]}
        return f"re: {prompt}"

    return reply


async def fine(context, arguments):
    return "ok"


def build(loop, tool=fine, tool_prompts=("ask",), seen=None, **arguments):
    """A runtime whose model calls the tool "a" for the prompts named, which needs approval by default."""
    arguments.setdefault("approval_required_tools", ["a"])
    return native.AgentRuntime(native.FunctionModel(scripted(tool_prompts, seen), loop),
                               tools=[native.PythonTool("a", None, SCHEMA, tool, loop)], **arguments)


def history_texts(state):
    """The user prompts and text answers of a session state, in order."""
    texts = []
    for message in state.get("message_history", []):
        for part in message.get("parts", []):
            if is_prompt(part):
                texts.append("".join(item["text"] for item in part["content"]))
            elif part["kind"] == "text":
                texts.append(part["text"])
    return texts


def statuses(runs):
    return {record["run_id"]: record["status"] for record in runs}


def test_python_face():
    signatures = {"run": "($self, prompt)", "run_stream": "($self, prompt)", "stream": "($self, prompt)",
                  "resume_after_hitl_by_id": "($self, session_id, run_id, approvals=None, deferred_results=None)"}
    for name, text in signatures.items():
        assert getattr(native.AgentRuntime, name).__text_signature__ == text

    async def main():
        runtime = build(asyncio.get_running_loop())
        for call, note in [(lambda: runtime.run(b"go"), "prompt"), (lambda: runtime.run_stream(None), "prompt"),
                           (lambda: runtime.stream(1), "prompt"),
                           (lambda: runtime.resume_after_hitl_by_id("s", 5), "run_id")]:
            with pytest.raises(TypeError) as raised:
                call()
            assert raised.value.__notes__ == [f"while processing '{note}'"]
        # Nothing was started by the refused calls: the session is still empty.
        assert history_texts(runtime.export_full_state()) == []

    asyncio.run(main())
    with pytest.raises(RuntimeError, match="no running event loop"):
        build(None).run("go")


def test_in_memory_runs_go_in_turn_and_continue_the_session():
    async def main():
        seen = []
        runtime = build(asyncio.get_running_loop(), seen=seen)
        first, second = await asyncio.gather(runtime.run("one"), runtime.run("two"))
        assert isinstance(first, native.RunResult) and isinstance(second, native.RunResult)
        # Whichever ran second saw the other's turn in its history.
        outputs = sorted([first.output, second.output])
        assert outputs == ["re: one", "re: two"]
        assert sorted(len(messages) for messages in seen) == [1, 3]
        assert sorted(history_texts(runtime.export_full_state())[:2]) in (["one", "re: one"], ["re: two", "two"])

        streamed = await runtime.run_stream("three")
        assert isinstance(streamed, native.StreamRunResult) and streamed.result.output == "re: three"
        sequences = [event.raw["sequence"] for event in streamed.events]
        assert sequences == sorted(sequences) and len(set(sequences)) == len(sequences)
        assert streamed.events[0].kind == "run_start" and streamed.events[-1].kind == "run_complete"
        assert len(history_texts(runtime.export_full_state())) == 6

    asyncio.run(main())


def test_a_pending_run_refuses_a_stream_and_a_live_stream_holds_no_lock():
    async def main():
        loop = asyncio.get_running_loop()
        release = asyncio.Event()

        async def waits(context, arguments):
            await release.wait()
            return "ok"

        runtime = build(loop, tool=waits, approval_required_tools=None)
        await runtime.run("one")
        pending = runtime.run("ask")
        # Refused from the call on, also before the run's task has reached the lock.
        with pytest.raises(RuntimeError, match=f"^{BUSY}$"):
            runtime.stream("two")
        release.set()
        await pending

        # A live stream whose tool waits holds no lock: runs go on meanwhile, and so do other streams.
        release.clear()
        stream = runtime.stream("ask")
        assert isinstance(stream, native.AgentStream)
        assert (await asyncio.wait_for(runtime.run("two"), 5)).output == "re: two"
        assert (await asyncio.wait_for(runtime.run_stream("three"), 5)).result.output == "re: three"
        with pytest.raises(errors.StateError, match=f"^{NOT_BOUND}$"):
            await runtime.resume_after_hitl_by_id("s", "r")
        other = runtime.stream("four")
        assert (await asyncio.wait_for(other.result(), 5)).output == "re: four"
        assert history_texts(runtime.export_full_state())[-2:] == ["four", "re: four"]
        # The stream's finish writes back the context the stream started from, with its own turn.
        release.set()
        joined = await stream.join()
        assert joined.result.output == "re: ask"
        assert history_texts(runtime.export_full_state()) == ["one", "re: one", "ask", "re: ask", "ask", "re: ask"]

        # A stream dropped unfinished is interrupted; a detached one writes its run in the background.
        release.clear()
        dropped = runtime.stream("ask")
        del dropped
        assert (await runtime.run("five")).output == "re: five"
        detached = runtime.stream("six")
        detached.detach()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            # The background finish holds the runtime while it writes the run back: busy meanwhile.
            try:
                if history_texts(runtime.export_full_state())[-1:] == ["re: six"]:
                    break
            except RuntimeError as error:
                assert str(error) == BUSY
            await asyncio.sleep(0.01)
        assert (await runtime.run("seven")).output == "re: seven"
        assert history_texts(runtime.export_full_state())[-4:] == ["six", "re: six", "seven", "re: seven"]

    asyncio.run(main())


@pytest.mark.parametrize("durable", [False, True])
def test_a_run_never_waits_for_a_stream_nobody_reads(durable):
    """A stream nobody reads fills its queue and waits for its reader; the runtime's runs go on."""
    steps = 200
    turns = []

    def reply(messages, info):
        prompt, _ = prompt_and_returns(messages)
        if prompt != "long":
            return f"re: {prompt}"
        turns.append(prompt)
        if len(turns) <= steps:
            return {"tool_calls": [{"id": f"c{len(turns)}", "name": "a", "arguments": {}}]}
        return "streamed"

    async def main():
        loop = asyncio.get_running_loop()
        store = native.SqliteSessionStore.in_memory() if durable else None
        runtime = native.AgentRuntime(native.FunctionModel(reply, loop),
                                      tools=[native.PythonTool("a", None, SCHEMA, fine, loop)], session_store=store)
        unread = runtime.stream("long")
        # The live run stops once its queue is full: no more model turns come.
        deadline = time.monotonic() + 60
        while not turns and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        before = -1
        while before != len(turns):
            before = len(turns)
            await asyncio.sleep(0.2)
        assert 0 < len(turns) < steps and not unread.status()["is_terminal"]
        assert (await asyncio.wait_for(runtime.run("short"), 10)).output == "re: short"
        # Generous: under the thread sanitizer the 200 durable steps take about two minutes on an idle
        # machine (over 20 s under the address sanitizer).
        joined = await asyncio.wait_for(unread.join(), 600)
        assert joined.result.output == "streamed" and len(turns) == steps + 1
        sequences = [event.raw["sequence"] for event in joined.events]
        assert sequences == list(range(sequences[0], sequences[0] + len(sequences))) and len(sequences) > 256
        if durable:
            runs = await store.list_runs(runtime.durable_session_id)
            assert [record["status"] for record in runs] == ["completed", "completed"]

    asyncio.run(main())


@pytest.mark.parametrize("finish", ["join", "result"])
def test_a_durable_stream_is_recorded_with_its_prompt_when_finished(finish):
    async def main():
        loop = asyncio.get_running_loop()
        store = native.SqliteSessionStore.in_memory()
        runtime = build(loop, session_store=store)
        stream = runtime.stream("ask")
        finished = await getattr(stream, finish)()
        waiting = finished.result if finish == "join" else finished
        assert waiting.status == "waiting"
        [record] = await store.list_runs(runtime.durable_session_id)
        assert record["status"] == "waiting" and json.dumps(record["input"]).count('"ask"') == 1
        with pytest.raises(errors.StreamError, match="^stream has already completed$"):
            await stream.join()
        [approval] = waiting.pending_approvals
        resumed = await runtime.resume_after_hitl_by_id(runtime.durable_session_id, record["run_id"],
                                                        approvals={approval["approval_id"]: True})
        assert resumed.output == "re: ask"

    asyncio.run(main())


def test_a_runtime_stream_has_no_session_to_resume():
    async def main():
        stream = build(asyncio.get_running_loop()).stream("ask")
        for call in (lambda: stream.resume_after_hitl({"x": True}), lambda: stream.resume_after_hitl_for_state({}),
                     lambda: stream.resume_after_hitl_stream()):
            with pytest.raises(RuntimeError, match="^stream is not bound to a resumable session$"):
                call()
        assert (await stream.result()).status == "waiting"

    asyncio.run(main())


def sqlite3_statuses(path):
    rows = subprocess.run(["sqlite3", str(path), "SELECT run_id, json_extract(record, '$.payload.status') "
                                                 "FROM run_records ORDER BY sequence_no"],
                          capture_output=True, text=True, check=True).stdout.split()
    return dict(row.split("|") for row in rows)


def test_durable_runs_over_a_sqlite_file_wait_resume_and_show_in_the_store(tmp_path):
    path = tmp_path / "store.db"

    async def main():
        loop = asyncio.get_running_loop()
        store = native.SqliteSessionStore(str(path))
        runtime = build(loop, session_store=store)
        sid = runtime.durable_session_id

        waiting = await runtime.run("ask")
        assert (waiting.status, waiting.needs_approval) == ("waiting", True)
        rid = waiting.raw_state["run_id"]
        snapshot = await runtime.resume_snapshot(sid, rid)
        assert snapshot["run"]["status"] == "waiting" and len(snapshot["approvals"]) == 1
        [approval] = waiting.pending_approvals

        resumed = await runtime.resume_after_hitl_by_id(sid, rid, approvals={approval["approval_id"]: True})
        assert (resumed.status, resumed.output) == ("completed", "re: ask")
        streamed = await runtime.run_stream("next")
        assert streamed.result.output == "re: next" and streamed.events
        recorded = statuses(await store.list_runs(sid))
        assert recorded[rid] == "completed" and set(recorded.values()) == {"completed"} and len(recorded) == 3
        assert history_texts(runtime.export_full_state())[-2:] == ["next", "re: next"]

        # A run the first runtime leaves waiting is resumed by a second one on the same store and id.
        left = await runtime.run("ask")
        other = build(loop, session_store=store, durable_session_id=sid)
        [approval] = left.pending_approvals
        done = await other.resume_after_hitl_by_id(sid, left.raw_state["run_id"],
                                                   approvals={approval["approval_id"]: True})
        assert done.output == "re: ask"
        recorded = statuses(await store.list_runs(sid))
        assert recorded[left.raw_state["run_id"]] == "completed" and len(recorded) == 5
        return recorded

    recorded = asyncio.run(main())
    if shutil.which("sqlite3"):
        assert sqlite3_statuses(path) == recorded


def test_resume_errors():
    async def main():
        loop = asyncio.get_running_loop()
        with pytest.raises(errors.StateError, match=f"^{NOT_BOUND}$"):
            await build(loop).resume_after_hitl_by_id("s1", "r1", approvals={"x": True})

        runtime = build(loop, session_store=native.SqliteSessionStore.in_memory(), durable_session_id="s-bound")
        waiting = await runtime.run("ask")
        rid = waiting.raw_state["run_id"]
        with pytest.raises(errors.StateError, match="^durable runtime is bound to session s-bound, not s-other$"):
            await runtime.resume_after_hitl_by_id("s-other", rid)
        with pytest.raises(ValueError, match="^approvals must be a mapping$"):
            runtime.resume_after_hitl_by_id("s-bound", rid, approvals=["call-ask"])
        with pytest.raises(errors.StateError) as raised:
            await runtime.resume_after_hitl_by_id("s-bound", rid, approvals={"nope": True})
        assert raised.value.code == "incompatible_interaction"
        # Refused decisions leave the run waiting for a good one.
        [approval] = waiting.pending_approvals
        resumed = await runtime.resume_after_hitl_by_id("s-bound", rid, approvals={approval["approval_id"]: False})
        assert resumed.status == "completed"

    asyncio.run(main())


def test_a_cancelled_durable_run_stops_its_tool_and_frees_the_runtime():
    async def main():
        loop = asyncio.get_running_loop()
        started, seen = asyncio.Event(), []

        async def waits(context, arguments):
            started.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise

        store = native.SqliteSessionStore.in_memory()
        runtime = build(loop, tool=waits, approval_required_tools=None, session_store=store)
        pending = runtime.run("ask")
        await started.wait()
        # A run holds the lock while its tool waits on this loop: the synchronous members refuse at once.
        for member in (runtime.export_state, runtime.export_full_state):
            with pytest.raises(RuntimeError, match=f"^{BUSY}$"):
                member()
        pending.cancel()
        after = await asyncio.wait_for(runtime.run("plain"), 5)
        assert after.output == "re: plain" and seen == ["cancelled"]
        assert pending.cancelled()
        # The session goes on from the cancelled turn, as the store records it.
        assert history_texts(runtime.export_full_state()) == ["ask", "plain", "re: plain"]

    asyncio.run(main())


@pytest.mark.parametrize("member", ["run", "run_stream"])
def test_a_cancelled_durable_run_is_recorded_cancelled_before_the_next_run_starts(tmp_path, member):
    path = tmp_path / "store.db"

    async def main():
        loop = asyncio.get_running_loop()
        started, cancelled = asyncio.Event(), asyncio.Event()

        async def waits(context, arguments):
            started.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.set()
                raise

        store = native.SqliteSessionStore(str(path))
        runtime = build(loop, tool=waits, approval_required_tools=None, session_store=store)
        pending = getattr(runtime, member)("ask")
        await asyncio.wait_for(started.wait(), 10)
        pending.cancel()
        await asyncio.wait_for(cancelled.wait(), 10)
        after = await asyncio.wait_for(runtime.run("plain"), 10)
        runs = await store.list_runs(runtime.durable_session_id)
        return pending, after, runs

    pending, after, runs = asyncio.run(main())
    assert pending.cancelled() and after.output == "re: plain"
    recorded = statuses(runs)
    assert recorded.pop(after.raw_state["run_id"]) == "completed"
    [(cancelled_id, status)] = recorded.items()
    assert status == "cancelled"
    [record] = [record for record in runs if record["run_id"] == cancelled_id]
    assert record["terminal_error"] == {"code": "agent_cancelled", "message": "agent run cancelled"}
    if shutil.which("sqlite3"):
        assert sqlite3_statuses(path) == statuses(runs)


def test_a_durable_run_cancelled_at_any_point_leaves_no_run_running(tmp_path):
    """Cancelled after 0, 1, 2, … turns of the loop, whether it waits for the lock, is being set up or
    already runs, a durable run is either never recorded or recorded finished before the next run."""

    async def main():
        loop = asyncio.get_running_loop()
        store = native.SqliteSessionStore(str(tmp_path / "store.db"))
        runtime = build(loop, approval_required_tools=None, session_store=store)
        for turns in range(12):
            pending = runtime.run("ask")
            for _ in range(turns):
                await asyncio.sleep(0)
            pending.cancel()
            after = await asyncio.wait_for(runtime.run("plain"), 10)
            assert after.output == "re: plain"
        return await store.list_runs(runtime.durable_session_id)

    runs = asyncio.run(main())
    assert "running" not in statuses(runs).values()
    assert list(statuses(runs).values()).count("completed") >= 12


@pytest.mark.parametrize("waiting_in", ["approved call", "continuation"])
def test_cancelling_a_resume_by_id_stops_it_and_frees_the_runtime(tmp_path, waiting_in):
    """Given up in the approved call, the resume is dropped; given up once its continuation runs, the
    continuation is stopped and both runs are recorded as cancelled before the next run starts."""
    path = tmp_path / "store.db"

    def reply(messages, info):
        prompt, _ = prompt_and_returns(messages)
        returned = {p["name"] for m in messages for p in m.get("parts", []) if p["kind"] == "tool_return"}
        if prompt != "ask":
            return f"re: {prompt}"
        for name in ("a", "w"):
            if name not in returned:
                return {"tool_calls": [{"id": f"call-{name}", "name": name, "arguments": {}}]}
        return "re: ask"

    async def main():
        loop = asyncio.get_running_loop()
        started, cancelled = asyncio.Event(), asyncio.Event()

        async def waits_once(context, arguments):
            if started.is_set():
                return "ok"
            started.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.set()
                raise

        approved, continued = (waits_once, fine) if waiting_in == "approved call" else (fine, waits_once)
        store = native.SqliteSessionStore(str(path))
        runtime = native.AgentRuntime(native.FunctionModel(reply, loop), session_store=store,
                                      approval_required_tools=["a"],
                                      tools=[native.PythonTool("a", None, SCHEMA, approved, loop),
                                             native.PythonTool("w", None, SCHEMA, continued, loop)])
        waiting = await runtime.run("ask")
        [approval] = waiting.pending_approvals
        pending = runtime.resume_after_hitl_by_id(runtime.durable_session_id, waiting.raw_state["run_id"],
                                                  approvals={approval["approval_id"]: True})
        await asyncio.wait_for(started.wait(), 10)
        pending.cancel()
        await asyncio.wait_for(cancelled.wait(), 10)
        after = await asyncio.wait_for(runtime.run("plain"), 10)
        return pending, waiting, after, await store.list_runs(runtime.durable_session_id)

    pending, waiting, after, runs = asyncio.run(main())
    assert pending.cancelled() and after.status == "completed"
    recorded = statuses(runs)
    assert recorded.pop(after.raw_state["run_id"]) == "completed"
    if waiting_in == "continuation":
        assert recorded == {waiting.raw_state["run_id"]: "cancelled", **{rid: "cancelled" for rid in recorded}}
        assert len(recorded) == 2
        if shutil.which("sqlite3"):
            assert sqlite3_statuses(path) == statuses(runs)


def test_a_failed_durable_run_is_recorded_and_raised_as_its_error_class():
    async def main():
        loop = asyncio.get_running_loop()

        def broken(messages, info):
            raise OSError("model down")

        store = native.SqliteSessionStore.in_memory()
        runtime = native.AgentRuntime(native.FunctionModel(broken, loop), session_store=store)
        with pytest.raises(errors.ModelError, match="model down"):
            await runtime.run("go")
        with pytest.raises(errors.ModelError, match="model down"):
            await runtime.run_stream("go")
        assert set(statuses(await store.list_runs(runtime.durable_session_id)).values()) == {"failed"}

    asyncio.run(main())


class RecordingStore:
    """A session store in dicts serving what a durable runtime asks of it."""

    def __init__(self):
        self.sessions, self.runs, self.checkpoints, self.commits, self.releases = {}, {}, [], [], []

    def save_session(self, record):
        self.sessions[record["session_id"]] = record

    def load_session(self, session_id):
        if session_id not in self.sessions:
            raise KeyError(f"unknown session {session_id}")
        return self.sessions[session_id]

    def pending_stream_publications(self, session_id):
        return []

    def commit_checkpoint(self, session_id, checkpoint):
        self.checkpoints.append(checkpoint)

    def load_checkpoints(self, session_id, run_id):
        return [c for c in self.checkpoints if c["run_id"] == run_id]

    def load_run(self, session_id, run_id):
        if run_id not in self.runs:
            raise KeyError(f"unknown run {run_id}")
        return self.runs[run_id]

    def list_runs(self, session_id):
        return [r for r in self.runs.values() if r["session_id"] == session_id]

    def commit_run_evidence(self, commit):
        self.commits.append(commit)
        self.runs[commit["run"]["run_id"]] = commit["run"]
        return commit["run"]

    def resume_snapshot(self, session_id, run_id):
        commit = [c for c in self.commits if c["run"]["run_id"] == run_id][-1]
        return {"session": self.sessions[session_id], "run": self.runs[run_id], "state": commit["context_state"],
                "latest_checkpoint": [c for c in self.checkpoints if c["run_id"] == run_id][-1],
                "approvals": commit["approvals"], "stream_records": commit["stream_records"]}

    def claim_hitl_resume(self, claim):
        self.claim = claim

    def release_hitl_resume_claim(self, session_id, run_id, claim_id):
        self.releases.append((session_id, run_id, claim_id))


class AsyncRecordingStore(RecordingStore):
    """The same store with every method a coroutine."""


for _name in [name for name in vars(RecordingStore) if not name.startswith("_")]:
    def _coroutine(plain):
        async def method(self, *args):
            await asyncio.sleep(0)
            return plain(self, *args)
        return method
    setattr(AsyncRecordingStore, _name, _coroutine(getattr(RecordingStore, _name)))


class CallLoggingStore(RecordingStore):
    """The same store, logging each call's name."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        if callable(value) and not name.startswith("_") and name in vars(RecordingStore):
            object.__getattribute__(self, "calls").append(name)
        return value


def test_recording_a_finished_run_reads_its_record_and_checkpoints_before_the_commit():
    async def main():
        loop = asyncio.get_running_loop()
        python_store = CallLoggingStore()
        runtime = build(loop, session_store=native.PythonSessionStore(python_store, loop))
        python_store.calls.clear()
        await runtime.run("plain")
        calls = [call for call in python_store.calls if call != "commit_checkpoint"]
        assert calls[-4:] == ["load_run", "load_checkpoints", "commit_run_evidence", "pending_stream_publications"]
        [commit] = python_store.commits
        run_id = commit["run"]["run_id"]
        assert [c["checkpoint_id"] for c in commit["checkpoints"]] == \
            [c["checkpoint_id"] for c in python_store.checkpoints if c["run_id"] == run_id]

    asyncio.run(main())


@pytest.mark.parametrize("kind", [RecordingStore, AsyncRecordingStore])
def test_runs_over_a_python_store_are_recorded_but_not_resumed_by_id(kind):
    async def main():
        loop = asyncio.get_running_loop()
        python_store = kind()
        runtime = build(loop, session_store=native.PythonSessionStore(python_store, loop))
        sid = runtime.durable_session_id

        done = await runtime.run("plain")
        waiting = await runtime.run("ask")
        rid = waiting.raw_state["run_id"]
        assert statuses(python_store.runs.values()) == {done.raw_state["run_id"]: "completed", rid: "waiting"}
        assert set(python_store.sessions) == {sid}
        assert [commit["run"]["status"] for commit in python_store.commits] == ["completed", "waiting"]
        assert python_store.commits[1]["approvals"][0]["status"] == "pending"
        snapshot = await runtime.resume_snapshot(sid, rid)
        assert snapshot["run"]["status"] == "waiting"

        # The store keeps the interface's default for run admissions: the claim taken is given back.
        [approval] = waiting.pending_approvals
        with pytest.raises(errors.StateError, match="session store does not support agent session management"):
            await runtime.resume_after_hitl_by_id(sid, rid, approvals={approval["approval_id"]: True})
        assert python_store.releases == [(sid, rid, python_store.claim["claim_id"])]
        assert python_store.runs[rid]["status"] == "waiting" and len(python_store.commits) == 2

    asyncio.run(main())
