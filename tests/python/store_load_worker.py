"""Durable load on one SQLite file from a process of its own: `sessions` concurrent sessions, each
running `rounds` rounds over one store of this process. A round is two durable runs: one whose model
calls the tool "a", which needs approval, so the run waits and is then resumed by id with the call
approved; and an ordinary run that calls the tool "b". After `rounds` rounds the process prints
"paused" and waits for a line on its input before it runs `rounds` more. Each error a caller sees is
printed as it happens, on a line "error: " and its JSON text. The outcome is printed last as one JSON
line: the runs by session, and every error text a caller saw."""

import asyncio
import json
import sys

import quorvantis._native as native

SCHEMA = {"type": "object"}


def reply(messages, info):
    # The session's history holds the earlier runs: only the latest request decides.
    parts = messages[-1].get("parts", [])
    if any(p["kind"] == "tool_return" for p in parts):
        return "done after 1"
    prompts = [c.get("text") for p in parts if p["kind"] == "user_prompt" for c in p["content"]]
    name = "a" if "approve" in prompts else "b"
    return {"tool_calls": [{"id": "call-1", "name": name, "arguments": {}}]}


async def main(path, prefix, sessions, rounds):
    loop = asyncio.get_running_loop()
    sessions, rounds = int(sessions), int(rounds)
    store = native.SqliteSessionStore(path)

    async def tool(context, arguments):
        return "ok"

    def runtime(session_id):
        return native.AgentRuntime(native.FunctionModel(reply, loop),
                                   tools=[native.PythonTool("a", None, SCHEMA, tool, loop),
                                          native.PythonTool("b", None, SCHEMA, tool, loop)],
                                   approval_required_tools=["a"], durable_session_id=session_id,
                                   session_store=store)

    runs = {f"{prefix}-{i}": [] for i in range(sessions)}
    errors = []

    async def session(session_id):
        agent = runtime(session_id)
        for _ in range(rounds):
            try:
                waiting = await agent.run("approve")
                pending = [a["approval_id"] for a in waiting.pending_approvals]
                resumed = await agent.resume_after_hitl_by_id(session_id, waiting.raw_state["run_id"],
                                                              approvals={a: True for a in pending})
                free = await agent.run("free")
                runs[session_id] += [[waiting.raw_state["run_id"], waiting.status],
                                     [resumed.raw_state["run_id"], resumed.status, resumed.output],
                                     [free.raw_state["run_id"], free.status, free.output]]
            except Exception as error:  # every failure a caller sees is the test's finding
                errors.append(f"{type(error).__name__}: {error}")
                # At once, so the test can look at the file while it is as the failure left it.
                print("error: " + json.dumps(errors[-1]), flush=True)

    for phase in range(2):
        await asyncio.gather(*(session(session_id) for session_id in runs))
        if phase == 0:
            print("paused", flush=True)
            await loop.run_in_executor(None, sys.stdin.readline)
    print(json.dumps({"runs": runs, "errors": errors}), flush=True)


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:5]))
