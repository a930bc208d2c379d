"""One durable step in a process of its own, on a SQLite file, over a model that calls the tool "a"
(which needs approval) `calls` times in a row before it answers: `run` starts a run, `resume` approves every pending call of
a waiting run by its id. The tool appends a line to `<file>.tool` each time it runs; with
`<file>.stall` present it first writes "started" there and then sleeps, so a test can kill the
process while the tool is inside its effect; `<file>.stall_model` does the same in the model. `<file>.hold`
naming a step of a resume ("claimed", "admitted") stops the resume there the same way. `run free` is
an ordinary run: its model calls the tool "b", which needs no approval, before it answers. The outcome is printed as one JSON line."""

import asyncio
import json
import os
import sys
import time

import quorvantis._native as native

SCHEMA = {"type": "object"}


def model(calls, stall, free):
    def reply(messages, info):
        returns = sum(1 for m in messages for p in m.get("parts", []) if p["kind"] == "tool_return")
        if free and returns == 0:
            return {"tool_calls": [{"id": "call-free", "name": "b", "arguments": {}}]}
        if os.path.exists(stall):
            with open(stall, "a") as marker:
                marker.write("started\n")
            time.sleep(3600)
        if free:
            return "free"
        if returns < calls:
            return {"tool_calls": [{"id": f"call-{returns}", "name": "a", "arguments": {}}]}
        return f"done after {returns}"
    return reply


def outcome(result):
    return {"status": result.status, "run_id": result.raw_state["run_id"], "output": result.output,
            "approvals": [a["approval_id"] for a in result.pending_approvals]}


async def main(path, session_id, action, argument, calls):
    loop = asyncio.get_running_loop()
    stall = path + ".stall"
    hold = path + ".hold"

    async def tool(context, arguments):
        if os.path.exists(stall):
            with open(stall, "a") as marker:
                marker.write("started\n")
            await asyncio.sleep(3600)
        with open(path + ".tool", "a") as log:
            log.write("ran\n")
        return "ok"

    calls = int(calls)
    async def free_tool(context, arguments):
        return "free"

    free = action == "run" and argument == "free"
    runtime = native.AgentRuntime(native.FunctionModel(model(calls, path + ".stall_model", free), loop),
                                  tools=[native.PythonTool("a", None, SCHEMA, tool, loop),
                                         native.PythonTool("b", None, SCHEMA, free_tool, loop)],
                                  approval_required_tools=["a"], durable_session_id=session_id,
                                  session_store=native.SqliteSessionStore(path))
    if os.path.exists(hold):
        import _quorvantis_testing as testing
        with open(hold) as named:
            testing.hold_durable_resume_at(runtime, named.readline().strip(), hold)
    if action == "run":
        result = await runtime.run("go")
    else:
        snapshot = await runtime.resume_snapshot(session_id, argument)
        pending = [a["approval_id"] for a in snapshot["approvals"] if a["status"] == "pending"]
        result = await runtime.resume_after_hitl_by_id(session_id, argument,
                                                       approvals={a: True for a in pending})
    print(json.dumps(outcome(result)), flush=True)


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:6]))
