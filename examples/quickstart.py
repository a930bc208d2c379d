"""Quickstart: an agent that answers with a tool, streams, waits for an approval and is resumed,
with every run kept in a SQLite file.

    make run                       # scripted model: no key, no network
    python examples/quickstart.py [STORE_FILE] [--ask]

With OPENAI_API_KEY, ANTHROPIC_API_KEY or GEMINI_API_KEY set (the first found wins), the same steps
run against that provider. QUORVANTIS_MODEL overrides the model id (and picks its provider's key),
<PROVIDER>_BASE_URL the endpoint. --ask asks you on the terminal whether to approve the report
instead of approving it.
"""

import argparse
import asyncio
import json
import os
import re
import sys
import tempfile
from collections import Counter
from typing import Any

import quorvantis._native as native

# The first key found selects the provider; the model id can be overridden with QUORVANTIS_MODEL.
PROVIDERS = [
    ("OPENAI_API_KEY", "OPENAI_BASE_URL", "openai:gpt-4.1-mini"),
    ("ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "anthropic:claude-3-5-haiku-latest"),
    ("GEMINI_API_KEY", "GEMINI_BASE_URL", "gemini:gemini-2.0-flash"),
]

INSTRUCTIONS = [
    "You are a concise assistant. Use the add tool for arithmetic. "
    "When asked to send a report, call send_report once with the report's text, then confirm briefly."
]

QUESTION = "What is 2 + 3? Use the add tool."
STREAM_PROMPT = "In one or two sentences, what can you do for me?"
REPORT_PROMPT = "Send a one-line report saying that 2 + 3 = 5."


# --- the scripted model: no key, no network ---------------------------------------------------------

def scripted_reply(messages: list[dict[str, Any]], info: dict[str, Any]) -> dict[str, Any]:
    """Decides from the conversation alone, so one callback serves every run and every resume."""
    last = messages[-1]
    returns = [part for part in last.get("parts", []) if part.get("kind") == "tool_return"]
    if returns:
        done = returns[-1]
        if done["name"] == "add":
            calls = [part for message in messages for part in message.get("parts", [])
                     if part.get("kind") == "tool_call" and part["id"] == done["tool_call_id"]]
            arguments = calls[0]["arguments"] if calls else {"a": "?", "b": "?"}
            return {"text": f"{arguments['a']} + {arguments['b']} = {done['content']}."}
        if done["content"] == "sent":
            return {"text": "The report was sent."}
        refusal = done["content"]
        reason = refusal.get("message", refusal) if isinstance(refusal, dict) else refusal
        return {"text": f"The report was not sent ({reason})."}
    # The user's own words: the engine adds context of its own (the time, the environment) as
    # prompt parts marked with their origin.
    prompt = " ".join(content.get("text", "")
                      for part in last.get("parts", [])
                      if part.get("kind") == "user_prompt" and "quorvantis_context_origin" not in part.get("metadata", {})
                      for content in part.get("content", []))
    if "report" in prompt:
        return {"tool_calls": [{"id": "call_report", "name": "send_report",
                                "arguments": {"text": "2 + 3 = 5, checked by the add tool."}}]}
    numbers = re.search(r"(\d+)\s*\+\s*(\d+)", prompt)
    if numbers:
        a, b = (int(n) for n in numbers.groups())
        return {"tool_calls": [{"id": "call_add", "name": "add", "arguments": {"a": a, "b": b}}]}
    return {"text": "I answer questions, call the tools you give me, and wait for your approval "
                    "before any tool you mark as needing it."}


def choose_model(loop: asyncio.AbstractEventLoop) -> tuple[native.ProviderModel | native.FunctionModel, str]:
    """A model id named in QUORVANTIS_MODEL picks its own provider's key and endpoint, so a key or a
    base URL meant for one provider never goes to another; otherwise the first key found decides."""
    override = os.environ.get("QUORVANTIS_MODEL", "").strip()
    rows = PROVIDERS
    if override:
        rows = [row for row in PROVIDERS if row[2].split(":", 1)[0] == override.split(":", 1)[0]] or PROVIDERS
    for key_variable, url_variable, default in rows:
        if os.environ.get(key_variable, "").strip():
            model_id = override or default
            model = native.ProviderModel.from_model_id(model_id, base_url=os.environ.get(url_variable) or None)
            return model, f"{model_id} (key from {key_variable})"
    if override:
        # A model asked for by name is never swapped for the scripted one.
        if rows is PROVIDERS:  # a provider word of its own: the factory names the key it lacks
            return native.ProviderModel.from_model_id(override), override
        raise ValueError(f"QUORVANTIS_MODEL is {override}, but {rows[0][0]} is not set")
    return native.FunctionModel(scripted_reply, loop, model_name="scripted"), \
        "a scripted FunctionModel (no provider key set)"


def without_keys(text: str) -> str:
    """The text with every provider key set in the environment masked: a provider's error reply
    may quote the key it was sent, and the quickstart prints that reply."""
    for key_variable, _, _ in PROVIDERS:
        key = os.environ.get(key_variable, "")
        if key.strip():
            text = text.replace(key, "<" + key_variable + ">")
    return text


# --- tools ---------------------------------------------------------------------------------------------

NUMBERS = {"type": "object", "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
           "required": ["a", "b"]}
REPORT = {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}


async def add(context: native.ToolContext, arguments: dict[str, Any]) -> Any:
    return arguments["a"] + arguments["b"]


async def send_report(context: native.ToolContext, arguments: dict[str, Any]) -> str:
    return "sent"


# --- printing ------------------------------------------------------------------------------------------

def heading(text: str) -> None:
    print(f"\n== {text}")


def short(value: Any, limit: int = 70) -> str:
    text = value if isinstance(value, str) else json.dumps(value, sort_keys=True)
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


def counted(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def parts_of(messages: list[dict[str, Any]], kind: str) -> list[dict[str, Any]]:
    return [part for message in messages for part in message.get("parts", []) if part.get("kind") == kind]


def tool_calls(messages: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The tool calls of the messages: a scripted model's plain calls, and a provider's calls kept
    with the provider's own ids beside them."""
    return (parts_of(messages, "tool_call")
            + [part["call"] for part in parts_of(messages, "provider_tool_call")])


def calls_by_id(result: native.RunResult) -> dict[str, dict[str, Any]]:
    return {call["id"]: call for call in tool_calls(result.messages)}


def print_tool_calls(result: native.RunResult, since: int = 0) -> None:
    """Each tool the run called after message `since`: its arguments and what it returned."""
    calls = calls_by_id(result)
    for done in parts_of(result.messages[since:], "tool_return"):
        arguments = calls.get(done["tool_call_id"], {}).get("arguments", {})
        print(f"  tool    {done['name']}({short(arguments)}) -> {short(done['content'])}")


def print_usage(result: native.RunResult, since: int = 0) -> None:
    usage = result.raw_state.get("usage") or {}
    requests = sum(1 for message in result.messages[since:] if message.get("kind") == "response")
    calls = len(tool_calls(result.messages[since:]))
    print(f"  usage   {counted(requests, 'model request')}, {counted(calls, 'tool call')}, "
          f"{usage.get('input_tokens', 0)} input and {usage.get('output_tokens', 0)} output tokens")


def text_delta(event: native.StreamEvent) -> str | None:
    """The text a model stream record adds, if any: providers stream text in pieces; a scripted
    model gives its whole reply at once, which the run's result then shows."""
    if event.kind != "model_stream":
        return None
    inner = event.raw["event"].get("event", {})
    text: str | None = None
    if inner.get("kind") == "part_delta" and inner.get("delta_kind") == "text":
        text = inner.get("text")
    elif inner.get("kind") == "part_start" and inner.get("part", {}).get("kind") == "text":
        text = inner["part"].get("text")
    return text


async def read_line(prompt: str) -> str:
    """A line typed on the terminal, read once the event loop sees it arrive. Waiting in input()
    would hold the loop's thread, and asyncio's Ctrl-C only cancels the task on the loop: the first
    Ctrl-C would be lost. Here one Ctrl-C ends the wait."""
    print(prompt, end="", flush=True)
    loop = asyncio.get_running_loop()
    typed: asyncio.Future[None] = loop.create_future()

    def arrived() -> None:
        if not typed.done():
            typed.set_result(None)

    descriptor = sys.stdin.fileno()
    try:
        loop.add_reader(descriptor, arrived)
    except (OSError, NotImplementedError, ValueError):
        return sys.stdin.readline()  # a regular file (or a loop without readers): reading never waits
    try:
        await typed
    finally:
        loop.remove_reader(descriptor)
    return sys.stdin.readline()


async def decide(approval: dict[str, Any], call: dict[str, Any], ask: bool) -> bool:
    if not ask:
        print("  approved automatically (with --ask you decide)")
        return True
    answer = await read_line(f"  approve {approval['tool_name']}({short(call.get('arguments', {}))})? [y/N] ")
    return answer.strip().lower() in ("y", "yes")


# --- the four steps ------------------------------------------------------------------------------------

async def main(path: str, ask: bool) -> None:
    loop = asyncio.get_running_loop()
    model, described = choose_model(loop)
    tools = [native.PythonTool("add", "Add two numbers.", NUMBERS, add, loop)]
    reports = native.Toolset("reports", tools=[
        native.PythonTool("send_report", "Send a short report to the team.", REPORT, send_report, loop)])
    store = native.SqliteSessionStore(path)
    agent = native.AgentRuntime(model, tools=tools, instructions=INSTRUCTIONS, name="quickstart",
                                toolsets=[reports], approval_required_tools=["send_report"],
                                session_store=store)
    session_id = agent.durable_session_id
    print(f"quorvantis {native.version()}")
    print(f"model   {described}")
    print(f"store   {path}")
    print(f"session {session_id}")

    heading("1. Run: a question answered with a tool")
    print(f"> {QUESTION}")
    result = await agent.run(QUESTION)
    print_tool_calls(result)
    print(f"  answer  {result.output}")
    print_usage(result)

    heading("2. Stream: the text as it arrives")
    print(f"> {STREAM_PROMPT}")
    stream = agent.stream(STREAM_PROMPT)
    kinds: Counter[str] = Counter()
    streamed = False
    print("  ", end="", flush=True)
    while (event := await stream.recv()) is not None:
        kinds[event.kind] += 1
        text = text_delta(event)
        if text:
            print(text, end="", flush=True)
            streamed = True
    finished = await stream.join()
    print("" if streamed else finished.result.output)
    print(f"  {sum(kinds.values())} stream records by kind: " + ", ".join(f"{kind} {n}" for kind, n in sorted(kinds.items())))

    heading("3. Approval: a tool that waits for a person")
    print(f"> {REPORT_PROMPT}")
    result = await agent.run(REPORT_PROMPT)
    if not result.pending_approvals:
        print("  the model did not call send_report, so there is nothing to approve")
        print(f"  answer  {result.output}")
    else:
        calls = calls_by_id(result)
        approvals: dict[str, bool] = {}
        for approval in result.pending_approvals:
            call = calls.get(approval["tool_call_id"], {})
            print(f"  waiting  {approval['tool_name']}({short(call.get('arguments', {}))})")
            print(f"  approval {approval['approval_id']}")
            approvals[approval["approval_id"]] = await decide(approval, call, ask)
        waiting_run, seen = result.raw_state["run_id"], len(result.messages)
        result = await agent.resume_after_hitl_by_id(session_id, waiting_run, approvals=approvals)
        print(f"  resumed {waiting_run} as {result.raw_state['run_id']}: {result.status}")
        print_tool_calls(result, since=seen)
        print(f"  answer  {result.output}")

    heading("4. Store: what the file keeps")
    sessions = await store.list_sessions()
    print(f"  {counted(len(sessions), 'session')} in the file; this one, {session_id}, ran:")
    runs = await store.list_runs(session_id)
    sequence_of = {run["run_id"]: run["sequence_no"] for run in runs}
    for run in runs:
        line = f"  #{run['sequence_no']} {run['status']:<10} {short(run.get('output_preview') or '', 60)}"
        # A resumed run is kept as completed, "resumed in" the run that went on from where it waited.
        resumed = sequence_of.get(run.get("restore_from_run_id"))
        print(line if resumed is None else f"{line} (continues #{resumed})")

    heading("Next")
    print(f"  to add a session beside this one in the same file:  make run ARGS={path}")
    print("  to decide the approval yourself:                    make run ARGS=--ask")
    if isinstance(model, native.FunctionModel):
        print("  to run the same steps on a provider, set OPENAI_API_KEY, ANTHROPIC_API_KEY or GEMINI_API_KEY")
    else:
        print("  to try another model, set QUORVANTIS_MODEL to provider:model (for example openai:gpt-4.1)")


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("store", nargs="?", help="the SQLite file to keep sessions in (default: a new temporary file)")
    parser.add_argument("--ask", action="store_true", help="ask on the terminal before approving the report")
    arguments = parser.parse_args()
    if arguments.store is None:
        arguments.store = os.path.join(tempfile.mkdtemp(prefix="quorvantis-"), "quickstart.sqlite3")
    return arguments


if __name__ == "__main__":
    arguments = parse_arguments()
    try:
        asyncio.run(main(arguments.store, arguments.ask))
    except KeyboardInterrupt:  # Ctrl-C: what the runs wrote stays in the file, a waiting run included
        print("\ninterrupted", file=sys.stderr)
        sys.exit(130)
    except Exception as error:  # the error's class and message, never a traceback full of internals
        print(f"\nfailed: {type(error).__name__}: {without_keys(str(error))}", file=sys.stderr)
        sys.exit(1)
