"""A loopback peer speaking just enough OpenAI Responses and Chat Completions for the benchmarks'
scripted work, on an HTTP stack apart from ours (aiohttp), bound to 127.0.0.1.

A request that carries no tool return is answered with two tool calls, `add(a=2, b=3)` and
`echo(text="hi")`; one that carries tool returns with the text "done". Under /again/v1/ the model
calls `add` once more after the first two returns, so their results cross one more request. The
body is read as it arrives and searched piece by piece, never joined or recorded, so a megabyte
body costs the peer little more than its reading. `running_peer()` starts it (`loopback_peer.py
serve`) as a child process that ends when its stdin closes, and in any case after `LIFETIME`
seconds.
"""

import asyncio
import contextlib
import json
import os
import subprocess
import sys

LIFETIME = 900


def call(call_id, name, arguments):
    return {"type": "function_call", "id": "fc_" + call_id, "call_id": call_id, "name": name,
            "arguments": json.dumps(arguments, separators=(",", ":")), "status": "completed"}


def responses_event(response_id, output):
    return {"type": "response.completed", "response": {
        "id": response_id, "object": "response", "status": "completed", "model": "gpt-test", "output": output}}


def chat_completion(completion_id, finish_reason, message):
    return {"id": completion_id, "object": "chat.completion", "model": "gpt-test",
            "choices": [{"index": 0, "finish_reason": finish_reason, "message": {"role": "assistant", **message}}]}


def chat_call(call_id, name, arguments):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}


def sse(event):
    return f"data: {json.dumps(event)}\n\ndata: [DONE]\n\n".encode()


RESPONSES = {
    "calls": sse(responses_event("resp_calls", [call("call_add", "add", {"a": 2, "b": 3}),
                                                call("call_echo", "echo", {"text": "hi"})])),
    "again": sse(responses_event("resp_again", [call("call_again", "add", {"a": 2, "b": 3})])),
    "done": sse(responses_event("resp_done", [{
        "type": "message", "id": "msg_done", "role": "assistant", "status": "completed",
        "content": [{"type": "output_text", "text": "done", "annotations": []}]}])),
}
CHAT = {
    "calls": json.dumps(chat_completion("chat_calls", "tool_calls", {"content": None, "tool_calls": [
        chat_call("call_add", "add", {"a": 2, "b": 3}), chat_call("call_echo", "echo", {"text": "hi"})]})).encode(),
    "again": json.dumps(chat_completion("chat_again", "tool_calls", {"content": None, "tool_calls": [
        chat_call("call_again", "add", {"a": 2, "b": 3})]})).encode(),
    "done": json.dumps(chat_completion("chat_done", "stop", {"content": "done"})).encode(),
}
# Per endpoint: the text every tool return carries, the answers and their content type.
ENDPOINTS = {"responses": (b'"function_call_output"', RESPONSES, "text/event-stream"),
             "chat/completions": (b'"role":"tool"', CHAT, "application/json")}


async def count_returns(content, marker):
    """How often `marker` occurs in the body, read piece by piece. Each piece is searched where it
    lies; only the bytes around its start, where a marker may begin in the piece before, are joined."""
    count, tail, reach = 0, b"", len(marker) - 1
    async for chunk in content.iter_any():
        count += (tail + chunk[:reach]).count(marker) + chunk.count(marker)
        tail = chunk[-reach:] if len(chunk) >= reach else (tail + chunk)[-reach:]
    return count


async def serve():
    from aiohttp import web

    def route(endpoint, again):
        marker, answers, content_type = ENDPOINTS[endpoint]

        async def answer(request):
            returns = await count_returns(request.content, marker)
            step = "calls" if returns == 0 else "again" if again and returns == 2 else "done"
            return web.Response(body=answers[step], content_type=content_type)

        return answer

    app = web.Application(client_max_size=64 * 1024 * 1024)
    for endpoint in ENDPOINTS:
        app.router.add_post(f"/v1/{endpoint}", route(endpoint, False))
        app.router.add_post(f"/again/v1/{endpoint}", route(endpoint, True))
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print(f"PORT {site._server.sockets[0].getsockname()[1]}", flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async def stdin_closed():
        while await reader.read(1024):
            pass

    with contextlib.suppress(asyncio.TimeoutError):
        await asyncio.wait_for(stdin_closed(), LIFETIME)
    await runner.cleanup()


@contextlib.contextmanager
def running_peer():
    """Yields the peer's root URL (http://127.0.0.1:PORT); the environment is set so that our
    client reaches it directly."""
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=env)
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1"
    try:
        port = int(process.stdout.readline().split()[1])
        yield f"http://127.0.0.1:{port}"
    finally:
        process.stdin.close()
        process.wait(timeout=30)


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        asyncio.run(serve())
    else:
        print("the loopback peer of tool_scale.py and prompt_copies.py: nothing to measure on its own")
