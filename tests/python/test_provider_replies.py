"""Provider replies that go wrong, seen from Python against the loopback stub: an error status whose
body is no JSON, a Responses stream whose connection drops part way, and an error reply that echoes
the key the request carried."""

import asyncio
import json
import traceback

import pytest

import quorvantis._native as native
from quorvantis import errors
from loopback_stub import loopback_without_proxy, stub  # noqa: F401 (fixtures)

KEY = "sk-test/SECRET123"
TEXT = ["The sea", " is a vast", " body of", " salt water."]


# The factory and the path its requests take.
ROADS = {
    "openai_responses": (native.ProviderModel.openai_responses, "/v1/responses"),
    "openai_chat": (native.ProviderModel.openai_chat, "/v1/chat/completions"),
    "anthropic": (native.ProviderModel.anthropic, "/v1/messages"),
    "gemini": (native.ProviderModel.gemini, "/v1/models/m:generateContent"),
}


def run_failure(port, road):
    factory, _ = ROADS[road]

    async def main():
        agent = native.Agent(factory("m", api_key=KEY, base_url=f"http://127.0.0.1:{port}/v1"))
        with pytest.raises(errors.ModelError) as caught:
            await agent.run("go")
        return caught.value

    return asyncio.run(main())


def sent_to(control, path):
    return sum(1 for request in control("/__stub/requests") if request["path"] == path)


@pytest.mark.parametrize("road", list(ROADS))
def test_a_plain_text_401_keeps_its_status_and_text_and_is_not_retried(stub, road):
    port, control = stub
    control("/__stub/reset", {})
    path = ROADS[road][1]
    control("/__stub/script", {"path": path, "responses": [
        {"status": 401, "headers": [["Content-Type", "text/plain"]], "body": "Unauthorized"}]})
    failure = run_failure(port, road)
    assert str(failure) == 'provider status 401: "Unauthorized"'
    assert sent_to(control, path) == 1


def test_a_proxy_html_502_keeps_its_status_and_page(stub):
    port, control = stub
    control("/__stub/reset", {})
    page = "<html><body><h1>502 Bad Gateway</h1></body></html>"
    control("/__stub/script", {"path": "/v1/chat/completions", "responses": [
        {"status": 502, "headers": [["Content-Type", "text/html"]], "body": page}]})
    failure = run_failure(port, "openai_chat")
    # Retried as the status asks, and still the proxy's answer at the end.
    assert str(failure) == f"retry attempts exhausted after 5 attempts: provider status 502: {json.dumps(page)}"
    assert sent_to(control, "/v1/chat/completions") == 5


# Each form in which a provider's error reply may echo the key.
ECHOES = {
    "json body": ("application/json", json.dumps({"error": {"message": f"Incorrect API key provided: {KEY}"}})),
    "header-like lines": ("text/plain", f"Authorization: Bearer {KEY}\r\nx-api-key: {KEY}\r\n"),
    "json string with escapes": (
        "application/json",
        '{"error":{"message":"key \\"' + KEY.replace("/", "\\/") + '\\"\\n\\u0073' + KEY[1:] + '"}}'),
}


@pytest.mark.parametrize("echo", list(ECHOES))
@pytest.mark.parametrize("road", list(ROADS))
def test_an_error_reply_that_echoes_the_key_shows_it_nowhere(stub, road, echo):
    port, control = stub
    control("/__stub/reset", {})
    content_type, body = ECHOES[echo]
    control("/__stub/script", {"path": ROADS[road][1], "responses": [
        {"status": 401, "headers": [["Content-Type", content_type]], "body": body}]})
    failure = run_failure(port, road)
    shown = [str(failure), repr(failure), "".join(traceback.format_exception(failure))]
    for text in shown:
        assert "SECRET123" not in text and "SECRET123" not in text.replace("\\/", "/"), text
    assert "[REDACTED]" in str(failure) and str(failure).startswith("provider status 401: ")


def sse(events):
    return "".join(f"event: {event['type']}\ndata: {json.dumps(event)}\n\n" for event in events)


def answer_events():
    message = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
               "content": [{"type": "output_text", "text": "".join(TEXT), "annotations": []}]}
    return ([{"type": "response.created", "response": {"id": "resp_1"}}]
            + [{"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 0, "content_index": 0,
                "delta": piece} for piece in TEXT]
            + [{"type": "response.output_item.done", "output_index": 0, "item": message},
               {"type": "response.completed", "response": {"id": "resp_1", "status": "completed",
                                                           "output": [message]}}])


def test_a_stream_cut_part_way_never_repeats_what_was_delivered(stub):
    port, control = stub
    body = sse(answer_events())
    created = len(sse(answer_events()[:1]))
    # Inside the first event (nothing delivered yet), after it, inside and after each delta, and
    # just before the end.
    offsets = [10, created, created + 40] + [body.index(piece) + 3 for piece in TEXT[1:]] + [len(body) - 5]
    outcomes = {}
    for offset in offsets:
        control("/__stub/reset", {})
        cut = {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
               "chunks": [{"data": body[:offset]}], "cut": True}
        whole = {"status": 200, "headers": [["Content-Type", "text/event-stream"]], "chunks": [{"data": body}]}
        control("/__stub/script", {"path": "/v1/responses", "responses": [cut, whole]})

        async def main():
            model = native.ProviderModel.openai_responses("m", api_key=KEY, base_url=f"http://127.0.0.1:{port}/v1")
            stream = native.Agent(model).stream("go")
            received = []
            while (event := await stream.recv()) is not None:
                received.append(event)
            try:
                return received, (await stream.result()).output
            except errors.ModelError as failure:
                return received, failure

        received, outcome = asyncio.run(main())
        deltas = "".join(event.raw["event"]["event"]["text"] for event in received
                         if event.kind == "model_stream" and event.raw["event"]["event"]["kind"] == "part_delta")
        if isinstance(outcome, str):
            assert deltas == outcome == "".join(TEXT), offset
            outcomes[offset] = "completed"
        else:
            assert str(outcome).startswith("transport failed: "), (offset, str(outcome))
            assert "".join(TEXT).startswith(deltas), offset
            assert sent_to(control, "/v1/responses") == 1, offset
            outcomes[offset] = "failed"
    # A cut before any model event is sent again; one after it ends the run.
    assert outcomes[10] == "completed" and outcomes[len(body) - 5] == "failed", outcomes
