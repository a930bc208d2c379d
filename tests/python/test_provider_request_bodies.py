"""The request bodies the engine sends to each provider format, read back from a loopback server and
checked against the provider SDKs' own request types: pydantic over the OpenAI and Anthropic
parameter types and the Google SDK's models, with every key those types do not name refused.

Each run offers a strict tool and one that leaves strictness unset, sets stop sequences and a
temperature, asks for structured output with or without a description, and answers the model's tool
call, so the second request replays that call (the Responses call item carries "namespace": null, as
a completed item may). Nothing here needs a key or any network but 127.0.0.1."""

import asyncio
import fnmatch
import json
from dataclasses import dataclass, field
from typing import Callable, Optional

import pydantic
import pytest
from typing_extensions import TypedDict

from anthropic.types import message_create_params as anthropic_params
from google.genai import types as genai_types
from openai.types.chat import completion_create_params as chat_params
from openai.types.responses import response_create_params as responses_params

import quorvantis._native as native
from loopback_stub import loopback_without_proxy, stub  # noqa: F401 (fixtures)


TOOL_SCHEMA = {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"],
               "additionalProperties": False}
NOTE_SCHEMA = {"type": "object", "properties": {"text": {"type": "string"}}}
ANSWER_SCHEMA = {"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"],
                 "additionalProperties": False}
ANSWER = '{"a":"x"}'
SETTINGS = {"stop_sequences": ["END"], "max_tokens": 64, "temperature": 0.5}


def forbidding_unknown_keys(params):
    """A validator of `params` that refuses keys its TypedDicts do not name, at every depth."""
    envelope = TypedDict("Envelope", {"body": params})
    envelope.__pydantic_config__ = pydantic.ConfigDict(extra="forbid")
    return pydantic.TypeAdapter(envelope)


def gemini_body_type():
    """The generateContent body, built from the Google SDK's models (which already refuse unknown
    keys and read the wire's camelCase names)."""
    t = genai_types
    return pydantic.create_model(
        "GenerateContentBody",
        __config__=pydantic.ConfigDict(extra="forbid", alias_generator=pydantic.alias_generators.to_camel),
        contents=(list[t.Content], ...),
        system_instruction=(Optional[t.Content], None),
        generation_config=(Optional[t.GenerationConfig], None),
        tools=(Optional[list[t.Tool]], None),
        tool_config=(Optional[t.ToolConfig], None),
        safety_settings=(Optional[list[t.SafetySetting]], None),
        cached_content=(Optional[str], None),
        labels=(Optional[dict[str, str]], None),
    )


def drained(value, loc):
    """The errors of the lazily validated iterables inside a validated value (pydantic checks an
    `Iterable` member only when it is read), with their locations from the body's root."""
    if isinstance(value, dict):
        return [error for key, item in value.items() for error in drained(item, loc + (key,))]
    if isinstance(value, (list, tuple)):
        return [error for index, item in enumerate(value) for error in drained(item, loc + (index,))]
    if hasattr(value, "__next__"):
        errors = []
        try:
            for index, item in enumerate(value):
                errors += drained(item, loc + (index,))
        except pydantic.ValidationError as caught:
            errors += [{**error, "loc": loc + tuple(error["loc"])} for error in caught.errors()]
        return errors
    return []


def typed_dict_errors(adapter):
    def errors(body):
        try:
            validated = adapter.validate_python({"body": body})
        except pydantic.ValidationError as caught:
            return caught.errors()
        return drained(validated["body"], ("body",))

    return errors


def model_errors(model):
    def errors(body):
        try:
            model.model_validate(body)
        except pydantic.ValidationError as caught:
            return caught.errors()
        return []

    return errors


def streaming_or_not(streaming, non_streaming):
    """Chooses the SDK's streaming or whole-reply parameter type by the body's "stream"."""
    checks = {True: typed_dict_errors(forbidding_unknown_keys(streaming)),
              False: typed_dict_errors(forbidding_unknown_keys(non_streaming))}
    return lambda body: checks[body.get("stream") is True](body)


SCALAR_BRANCHES = {"str", "int", "float", "bool"}


def describe(errors):
    """The errors worth reading: inside a union every branch but the meant one fails, so the
    branches whose "type" did not match and the scalar branches given a list or object are left out."""
    failed = {tuple(e["loc"][:-1]) for e in errors if e["loc"] and e["loc"][-1] == "type" and e["type"] == "literal_error"}
    meant = [e for e in errors if not any(tuple(e["loc"][:len(b)]) == b for b in failed)
             and not (e["loc"] and e["loc"][-1] in SCALAR_BRANCHES and e["type"].endswith("_type"))]
    shown = meant or errors
    return "\n".join(f"{'.'.join(map(str, e['loc']))}: {e['msg']} (got {repr(e.get('input'))[:200]})"
                     for e in shown[:15])


# Where our bodies send on purpose what an SDK type does not describe. Each entry names the format, a
# member path ("*" for any list element or key) and why; the member is taken out of a copy of the
# body before it is checked, and every entry must meet its member in the bodies of each run.
ALLOWED_DIFFERENCES = [
    ("anthropic", ("temperature",),
     "the Messages body carries the sampling settings the caller sets; this SDK's parameter type names none"),
]


def without(value, path):
    """A copy of `value` less the members at `path`, and whether it held any."""
    head, rest = path[0], path[1:]
    if isinstance(value, list) and head == "*" and rest:
        pairs = [without(item, rest) for item in value]
        return [item for item, _ in pairs], any(found for _, found in pairs)
    if not isinstance(value, dict):
        return value, False
    out, met = {}, False
    for key, item in value.items():
        if not fnmatch.fnmatchcase(key, head):
            out[key] = item
        elif rest:
            out[key], found = without(item, rest)
            met = met or found
        else:
            met = True
    return out, met


@dataclass
class Format:
    factory: Callable
    path: str
    errors: Callable
    replies: list = field(default_factory=list)
    settings: dict = field(default_factory=dict)  # added to the run's model settings
    websocket: bool = False  # the replies are websocket messages and the bodies "response.create" events


def json_answer(body):
    return {"status": 200, "headers": [["Content-Type", "application/json"]], "body": json.dumps(body)}


def responses_completed(output):
    return {"type": "response.completed", "response": {
        "id": "resp_" + output[0]["id"], "object": "response", "status": "completed", "model": "gpt-test",
        "output": output}}


def sse_answer(event):
    data = f"data: {json.dumps(event)}\n\ndata: [DONE]\n\n"
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"]], "chunks": [{"data": data}]}


RESPONSES_EVENTS = [
    responses_completed([{"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "lookup",
                          "arguments": '{"q":"x"}', "namespace": None, "status": "completed"}]),
    responses_completed([{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                          "content": [{"type": "output_text", "text": ANSWER, "annotations": []}]}]),
]
RESPONSES_ERRORS = streaming_or_not(responses_params.ResponseCreateParamsStreaming,
                                    responses_params.ResponseCreateParamsNonStreaming)

FORMATS = {
    "openai_responses": Format(native.ProviderModel.openai_responses, "/v1/responses", RESPONSES_ERRORS,
                               [sse_answer(event) for event in RESPONSES_EVENTS]),
    "openai_responses_websocket": Format(
        native.ProviderModel.openai_responses, "/v1/responses", RESPONSES_ERRORS, RESPONSES_EVENTS,
        {"provider_settings": {"openai_responses": {"stream_transport": "web_socket"}}}, websocket=True),
    "openai_chat": Format(
        native.ProviderModel.openai_chat, "/v1/chat/completions",
        streaming_or_not(chat_params.CompletionCreateParamsStreaming, chat_params.CompletionCreateParamsNonStreaming),
        [json_answer({"id": "chat_1", "object": "chat.completion", "model": "gpt-test", "choices": [
            {"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant", "content": None, "tool_calls": [
                {"id": "call_1", "type": "function", "function": {"name": "lookup", "arguments": '{"q":"x"}'}}]}}]}),
         json_answer({"id": "chat_2", "object": "chat.completion", "model": "gpt-test", "choices": [
             {"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": ANSWER}}]})]),
    "anthropic": Format(
        native.ProviderModel.anthropic, "/v1/messages",
        streaming_or_not(anthropic_params.MessageCreateParamsStreaming, anthropic_params.MessageCreateParamsNonStreaming),
        [json_answer({"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-test",
                      "stop_reason": "tool_use", "usage": {"input_tokens": 1, "output_tokens": 1},
                      "content": [{"type": "tool_use", "id": "call_1", "name": "lookup", "input": {"q": "x"}}]}),
         json_answer({"id": "msg_2", "type": "message", "role": "assistant", "model": "claude-test",
                      "stop_reason": "end_turn", "usage": {"input_tokens": 1, "output_tokens": 1},
                      "content": [{"type": "text", "text": ANSWER}]})]),
    "gemini": Format(
        native.ProviderModel.gemini, "/v1/models/gpt-test:generateContent", model_errors(gemini_body_type()),
        [json_answer({"candidates": [{"finishReason": "STOP", "content": {"role": "model", "parts": [
            {"functionCall": {"id": "call_1", "name": "lookup", "args": {"q": "x"}}}]}}]}),
         json_answer({"candidates": [{"finishReason": "STOP", "content": {"role": "model", "parts": [
             {"text": ANSWER}]}}]})]),
}


def sent_bodies(stub, name, description):
    """Runs an agent against the stub (a tool call, then the answer); the JSON bodies it sent."""
    port, control = stub
    form = FORMATS[name]
    control("/__stub/reset", {})
    if form.websocket:
        steps = [step for event in form.replies for step in ({"recv": 1}, {"send": json.dumps(event)})]
        control("/__stub/ws_script", {"path": form.path, "sessions": [{"steps": steps}]})
    else:
        control("/__stub/script", {"path": form.path, "responses": form.replies})

    async def main():
        loop = asyncio.get_running_loop()

        async def lookup(context, arguments):
            return "found " + arguments["q"]

        tools = [native.PythonTool("lookup", "Look it up.", TOOL_SCHEMA, lookup, loop, strict=True),
                 native.PythonTool("note", None, NOTE_SCHEMA, lookup, loop)]
        model = form.factory("gpt-test", api_key="test-key", base_url=f"http://127.0.0.1:{port}/v1",
                             model_settings={**SETTINGS, **form.settings})
        schema = native.OutputSchema("answer", ANSWER_SCHEMA, description)
        agent = native.Agent(model, tools=tools, instructions=["Answer briefly."],
                             output_policy=native.OutputPolicy.native_json_schema(schema))
        return await agent.run("go")

    result = asyncio.run(main())
    assert result.structured_output == {"a": "x"}
    if not form.websocket:
        return [json.loads(request["body"]) for request in control("/__stub/requests")]
    events = [json.loads(message) for connection in control("/__stub/ws")["connections"]
              for message in connection["messages"]]
    assert [event.pop("type") for event in events] == ["response.create"] * len(events)
    return events


@pytest.mark.parametrize("description", ["The answer.", None], ids=["described", "undescribed"])
@pytest.mark.parametrize("name", list(FORMATS))
def test_request_bodies_fit_the_provider_sdk_types(stub, name, description):
    bodies = sent_bodies(stub, name, description)
    assert len(bodies) == 2  # the tool call, then the answer after its return
    allowed = [entry for entry in ALLOWED_DIFFERENCES if entry[0] == name]
    met = set()
    for index, body in enumerate(bodies):
        for entry in allowed:
            body, found = without(body, entry[1])
            if found:
                met.add(entry)
        errors = FORMATS[name].errors(body)
        assert not errors, f"request {index + 1} of {name} refused by the SDK type:\n{describe(errors)}"
    assert met == set(allowed), "allowed differences that no body holds any more"
