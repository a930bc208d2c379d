#!/usr/bin/env python3
"""Loopback HTTP peer for the transport and provider tests, on an HTTP stack apart from ours.

Started by a test, it binds 127.0.0.1 on a free port, prints "PORT <n>" on stdout and serves until
its stdin closes (so it never outlives the test). Every request outside /__stub/ is recorded
(method, target as sent, path, headers as spelled, raw body) and answered from the script of its
path; the last scripted answer of a path repeats. Control endpoints:

  POST /__stub/script    {"path": "/v1/x", "responses": [ANSWER, ...]}
  GET  /__stub/requests  the recorded requests, in order
  GET  /__stub/progress  per recorded request: bytes of body written, finished, disconnected
  POST /__stub/reset     forget scripts and records

ANSWER: {"status": 200, "headers": [["Name", "value"], ...],
         "body": "text"                                  whole body, with a Content-Length
         | "chunks": [{"data": "text", "delay_ms": 0}]   streamed, each chunk flushed
         | "repeat": {"data": "text", "count": n},       streamed in large writes
         "body_base64": "...", and "data_base64" in a chunk, for bytes that are not text,
         "delay_ms": n                                   wait before the head,
         "no_content_type": true                         no Content-Type (aiohttp adds one to any body),
         "hang": true                                    keep the connection open afterwards,
         "cut": true                                     drop the connection after the chunks,
                                                         the body unfinished}
With --tls-cert and --tls-key it serves HTTPS.

Websocket side: an upgrade request to a path with a websocket script is served from it (each
connection takes the next session; the last repeats) and recorded apart:

  POST /__stub/ws_script  {"path": "/v1/x", "sessions": [SESSION, ...]}
  GET  /__stub/ws         {"handshakes": n, "connections": [{"path", "headers", "messages",
                           "pongs", "close_code", "close_reason", "closed"}, ...]}

SESSION: {"refuse": {"status": 429, "body": "text"}}, or {"steps": [STEP, ...]}; after the steps
the stub reads until the client closes. STEP: {"recv": n} waits for n client messages;
{"send": "text"}; {"send_repeat": {"text": "text", "count": n}}; {"send_binary": "text"}; {"ping": "payload"}; {"sleep_ms": n};
{"close": [code, "reason"]}; {"invalid_frame": true}; {"send_raw": "hex"} (bytes as they are, such
as a frame header alone); {"eof": true} (drops the TCP connection);
{"wait": "name"} waits for POST /__stub/signal {"name": "name"}. A session's "delay_ms" delays
the upgrade answer.
"""

import argparse
import asyncio
import base64
import json
import sys

from aiohttp import WSMsgType, web

scripts = {}
records = []
progress = []
ws_scripts = {}
ws_state = {"handshakes": 0, "connections": []}
signals = {}


class BareResponse(web.Response):
    """A whole body sent without the Content-Type aiohttp gives every body by default."""

    async def _prepare_headers(self):
        await super()._prepare_headers()
        self.headers.popall("Content-Type", None)


class BareStreamResponse(web.StreamResponse):
    async def _prepare_headers(self):
        await super()._prepare_headers()
        self.headers.popall("Content-Type", None)


def signal_event(name):
    return signals.setdefault(name, asyncio.Event())


def answer_for(path):
    queue = scripts.get(path)
    if not queue:
        return {"status": 404, "body": json.dumps({"error": "no script for " + path})}
    return queue.pop(0) if len(queue) > 1 else queue[0]


def chunk_bytes(chunk):
    if "data_base64" in chunk:
        return base64.b64decode(chunk["data_base64"])
    return chunk.get("data", "").encode()


async def control(request):
    action = request.match_info["action"]
    if action == "script" and request.method == "POST":
        spec = await request.json()
        scripts[spec["path"]] = list(spec["responses"])
        return web.json_response({"ok": True})
    if action == "requests":
        return web.json_response(records)
    if action == "progress":
        return web.json_response(progress)
    if action == "ws_script" and request.method == "POST":
        spec = await request.json()
        ws_scripts[spec["path"]] = list(spec["sessions"])
        return web.json_response({"ok": True})
    if action == "ws":
        return web.json_response(ws_state)
    if action == "signal" and request.method == "POST":
        spec = await request.json()
        signal_event(spec["name"]).set()
        return web.json_response({"ok": True})
    if action == "reset" and request.method == "POST":
        scripts.clear()
        records.clear()
        progress.clear()
        ws_scripts.clear()
        ws_state["handshakes"] = 0
        ws_state["connections"].clear()
        signals.clear()
        return web.json_response({"ok": True})
    return web.json_response({"error": "unknown control " + action}, status=400)


async def wait_for_disconnect(request, state):
    while request.transport is not None and not request.transport.is_closing():
        await asyncio.sleep(0.01)
    state["disconnected"] = True


async def read_client(ws, record, count=None):
    """Records client messages (count of them, or until the client closes)."""
    while count is None or count > 0:
        msg = await ws.receive()
        if msg.type == WSMsgType.TEXT:
            record["messages"].append(msg.data)
        elif msg.type == WSMsgType.BINARY:
            record["messages"].append({"binary": base64.b64encode(msg.data).decode()})
        elif msg.type == WSMsgType.PONG:
            record["pongs"].append(msg.data.decode("utf-8", "replace"))
            continue
        elif msg.type == WSMsgType.PING:
            await ws.pong(msg.data)
            continue
        else:
            if msg.type == WSMsgType.CLOSE:
                record["close_code"] = msg.data
                record["close_reason"] = msg.extra
            return False
        if count is not None:
            count -= 1
    return True


async def serve_websocket(request, queue):
    session = queue.pop(0) if len(queue) > 1 else queue[0]
    ws_state["handshakes"] += 1
    if "refuse" in session:
        refuse = session["refuse"]
        return web.Response(status=refuse.get("status", 400), body=refuse.get("body", "").encode())
    record = {"path": request.path, "target": request.raw_path,
              "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
              "messages": [], "pongs": [], "close_code": None, "close_reason": None, "closed": False}
    ws_state["connections"].append(record)
    if session.get("delay_ms"):
        await asyncio.sleep(session["delay_ms"] / 1000)
    ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
    await ws.prepare(request)
    try:
        open_ = True
        for step in session.get("steps", []):
            if "recv" in step:
                open_ = await read_client(ws, record, step["recv"])
            elif "send" in step:
                await ws.send_str(step["send"])
            elif "send_repeat" in step:
                for _ in range(step["send_repeat"]["count"]):
                    await ws.send_str(step["send_repeat"]["text"])
            elif "send_binary" in step:
                await ws.send_bytes(step["send_binary"].encode())
            elif "ping" in step:
                await ws.ping(step["ping"].encode())
            elif "wait" in step:
                await signal_event(step["wait"]).wait()
            elif "sleep_ms" in step:
                await asyncio.sleep(step["sleep_ms"] / 1000)
            elif "close" in step:
                code, reason = step["close"]
                await ws.close(code=code, message=reason.encode())
                record["close_code"] = ws.close_code
                open_ = False
            elif "invalid_frame" in step:
                request.transport.write(bytes([0x83, 0x00]))  # a reserved opcode
            elif "send_raw" in step:
                request.transport.write(bytes.fromhex(step["send_raw"]))
            elif "eof" in step:
                request.transport.close()
                open_ = False
            if not open_:
                break
        if open_:
            await read_client(ws, record)
    except (ConnectionError, asyncio.CancelledError, RuntimeError):
        pass
    finally:
        record["closed"] = True
    return ws


async def serve(request):
    if request.headers.get("Upgrade", "").lower() == "websocket" and request.path in ws_scripts:
        return await serve_websocket(request, ws_scripts[request.path])
    body = await request.read()
    records.append({
        "method": request.method,
        "target": request.raw_path,
        "path": request.path,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body": body.decode("utf-8", "replace"),
        "body_base64": base64.b64encode(body).decode(),
    })
    state = {"bytes_written": 0, "finished": False, "disconnected": False}
    progress.append(state)
    answer = answer_for(request.path)
    status = answer.get("status", 200)
    headers = answer.get("headers", [])
    if isinstance(headers, dict):
        headers = list(headers.items())
    try:
        if answer.get("delay_ms"):
            await asyncio.sleep(answer["delay_ms"] / 1000)
        if "chunks" in answer or "repeat" in answer:
            stream_class = BareStreamResponse if answer.get("no_content_type") else web.StreamResponse
            response = stream_class(status=status)
            for name, value in headers:
                response.headers.add(name, value)
            await response.prepare(request)
            if "chunks" in answer:
                for chunk in answer["chunks"]:
                    if chunk.get("delay_ms"):
                        await asyncio.sleep(chunk["delay_ms"] / 1000)
                    data = chunk_bytes(chunk)
                    await response.write(data)
                    state["bytes_written"] += len(data)
            else:
                data = chunk_bytes(answer["repeat"])
                count = answer["repeat"]["count"]
                per_write = max(1, (64 * 1024) // max(1, len(data)))
                block = data * per_write
                while count > 0:
                    n = min(count, per_write)
                    piece = block if n == per_write else data * n
                    await response.write(piece)
                    state["bytes_written"] += len(piece)
                    count -= n
            if answer.get("hang"):
                await wait_for_disconnect(request, state)
            elif answer.get("cut"):
                request.transport.close()
            else:
                await response.write_eof()
        else:
            raw = base64.b64decode(answer["body_base64"]) if "body_base64" in answer else answer.get("body", "").encode()
            response_class = BareResponse if answer.get("no_content_type") else web.Response
            response = response_class(status=status, body=raw)
            for name, value in headers:
                response.headers.add(name, value)
            await response.prepare(request)
            await response.write_eof()
            state["bytes_written"] += len(raw)
        state["finished"] = True
        return response
    except (ConnectionError, asyncio.CancelledError, RuntimeError):
        state["disconnected"] = True
        raise


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_route("*", "/__stub/{action}", control)
    app.router.add_route("*", "/{tail:.*}", serve)
    runner = web.AppRunner(app, access_log=None, handler_cancellation=True)
    await runner.setup()
    context = None
    if args.tls_cert:
        import ssl
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)

    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async def watch_stdin():
        while await reader.read(1024):
            pass
        stdin_closed.set_result(None)

    asyncio.ensure_future(watch_stdin())
    await stdin_closed
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
