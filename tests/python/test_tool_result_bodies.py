"""A large tool result on its way to a provider: every later request carries the tool's own text,
written as it always was, through a retry too, and the run's messages hold the very string the tool
returned. Read back from a loopback server; nothing here needs a key or any network but 127.0.0.1."""

import asyncio
import json

import pytest

import quorvantis._native as native
from loopback_stub import loopback_without_proxy, stub  # noqa: F401 (fixtures)

# Quotes, backslashes, controls, non-ASCII and astral text, over the size a value keeps its text from.
RESULT = 'a "quoted" \\ line\n\ttabbed \x01 é 漢字 🙂 ' * 2000
RESULT_TEXT = json.dumps(RESULT, ensure_ascii=False, separators=(",", ":"))


def sse(event):
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
            "chunks": [{"data": f"data: {json.dumps(event)}\n\ndata: [DONE]\n\n"}]}


def responses_answer(output):
    return sse({"type": "response.completed", "response": {
        "id": "resp_" + output["id"], "object": "response", "status": "completed", "model": "gpt-test",
        "output": [output]}})


def responses_call(call_id):
    return responses_answer({"type": "function_call", "id": "fc_" + call_id, "call_id": call_id, "name": "echo",
                             "arguments": "{}", "status": "completed"})


def chat_answer(message, finish_reason):
    return {"status": 200, "headers": [["Content-Type", "application/json"]], "body": json.dumps({
        "id": "chat", "object": "chat.completion", "model": "gpt-test",
        "choices": [{"index": 0, "finish_reason": finish_reason, "message": {"role": "assistant", **message}}]})}


def chat_call(call_id):
    return chat_answer({"content": None, "tool_calls": [
        {"id": call_id, "type": "function", "function": {"name": "echo", "arguments": "{}"}}]}, "tool_calls")


RETRIED = {"status": 503, "headers": [["Content-Type", "application/json"]],
           "body": json.dumps({"error": {"message": "busy"}})}

# Per road: the factory, its path, the model's answers (the echo called twice, so the result
# crosses two requests, one of them retried once) and the texts of the tool results a body carries.
ROADS = {
    "openai_responses": (
        native.ProviderModel.openai_responses, "/v1/responses",
        [responses_call("call_1"), responses_call("call_2"), RETRIED, responses_answer(
            {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
             "content": [{"type": "output_text", "text": "done", "annotations": []}]})],
        lambda body: [item["output"] for item in body["input"] if item.get("type") == "function_call_output"]),
    "openai_chat": (
        native.ProviderModel.openai_chat, "/v1/chat/completions",
        [chat_call("call_1"), chat_call("call_2"), RETRIED, chat_answer({"content": "done"}, "stop")],
        lambda body: [message["content"] for message in body["messages"] if message["role"] == "tool"]),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_a_large_result_goes_out_as_its_text_in_every_later_request(stub, road):
    factory, path, answers, results_of = ROADS[road]
    port, control = stub
    control("/__stub/reset", {})
    control("/__stub/script", {"path": path, "responses": answers})
    returned = "".join(["", RESULT])  # a string of its own, not the module's constant

    async def main():
        loop = asyncio.get_running_loop()

        async def echo(context, arguments):
            return returned

        model = factory("gpt-test", api_key="test-key", base_url=f"http://127.0.0.1:{port}/v1",
                        model_settings={"max_tokens": 64})
        agent = native.Agent(model, tools=[native.PythonTool("echo", "Echoes.", {"type": "object"}, echo, loop)])
        return await agent.run("go")

    result = asyncio.run(main())
    assert result.output == "done"
    sent = [request["body"] for request in control("/__stub/requests")]
    assert len(sent) == 4
    assert sent[3] == sent[2]  # the retry sends the same bytes
    assert [results_of(json.loads(body)) for body in sent] == [[], [RESULT_TEXT], [RESULT_TEXT] * 2, [RESULT_TEXT] * 2]
    contents = [part["content"] for message in result.messages for part in message["parts"]
                if part["kind"] == "tool_return"]
    assert len(contents) == 2 and all(content is returned for content in contents)
