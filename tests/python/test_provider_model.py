"""Provider models built from Python: which adapter each factory builds, in which order it checks
its arguments, how failures reach Python, and one request against the loopback stub."""

import asyncio
import inspect
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvantis._native as native
from fresh_interpreter import fresh_environment

probe = pytest.importorskip("_quorvantis_testing")
ProviderModel = native.ProviderModel
STUB = Path(__file__).resolve().parent.parent / "http_stub.py"
HTTP_ARGS = "api_key=None, api_key_env=None, model_config_preset=None, model_settings=None, base_url=None, endpoint_path=None"


def describe(model_id, **kwargs):
    return probe.describe_model(ProviderModel.from_model_id(model_id, **kwargs))


@pytest.fixture(autouse=True)
def no_codex_backend(monkeypatch):
    monkeypatch.delenv("QUORVANTIS_CODEX_BASE_URL", raising=False)


@pytest.mark.parametrize(
    "model_id, expected",
    [
        ("openai:m", {"provider": "openai", "family": "open_ai_responses", "model": "m", "endpoint_path": "responses"}),
        ("openai_chat:m", {"provider": "openai", "family": "open_ai_chat_completions", "endpoint_path": "chat/completions"}),
        ("openai-chat:m", {"family": "open_ai_chat_completions"}),
        ("claude:m", {"provider": "anthropic", "family": "anthropic_messages"}),
        ("google-vertex:m", {"provider": "gemini", "family": "gemini_generate_content", "model": "m"}),
        ("openai:ft:base:x", {"model": "ft:base:x"}),
        ("openai: m", {"model": " m"}),
        ("OpenAI:m", (ValueError, 'unsupported model provider prefix "OpenAI"')),
        ("foo_bar:m", (ValueError, 'unsupported model provider prefix "foo-bar"')),
        ("proxy@:m", (ValueError, 'unsupported model provider prefix ""')),
        ("a@b@openai:m", (ValueError, 'unsupported model provider prefix "b@openai"')),
        ("m", (ValueError, 'invalid model id "m"; expected provider:model')),
        (":m", (ValueError, 'invalid model id ":m"; expected provider:model')),
        ("openai:", (ValueError, 'invalid model id "openai:"; expected provider:model')),
        ("openai:   ", (ValueError, 'invalid model id "openai:   "; expected provider:model')),
        ("oauth@codex", (ValueError, 'invalid OAuth model id "oauth@codex"; expected oauth@provider:model')),
        ("oauth@:m", (ValueError, 'invalid OAuth model id "oauth@:m"; expected oauth@provider:model')),
        ("oauth@codex:", (ValueError, 'invalid OAuth model id "oauth@codex:"; expected oauth@provider:model')),
        ("oauth@other:m", (RuntimeError, "transport failed: unknown OAuth provider: other")),
        (
            "oauth@codex:m",
            (RuntimeError, "transport failed: the Codex backend is not configured: set QUORVANTIS_CODEX_BASE_URL"),
        ),
    ],
)
def test_model_ids(model_id, expected):
    # An explicit key keeps the environment out of it; the OAuth form ignores it.
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error) as caught:
            describe(model_id, api_key="k", base_url="http://ignored")
        assert str(caught.value) == message
        return
    described = describe(model_id, api_key="k")
    assert described["adapter"] == "protocol" and described["key"] == "k"
    assert expected.items() <= described.items()
    if described["family"] == "gemini_generate_content":
        assert "/models/m:" in described["endpoint_url"]


def run_isolated(code, **environment):
    """Runs `code` in a fresh interpreter whose environment is exactly `environment`; its last
    printed line is JSON."""
    env = fresh_environment(**environment)
    prologue = "import json, quorvantis._native as native\nP = native.ProviderModel\nimport _quorvantis_testing as probe\nd = probe.describe_model\n"
    out = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)], env=env, capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def key_or_error(call):
    return f"""
try:
    print(json.dumps(d({call})["key"]))
except ValueError as error:
    print(json.dumps(str(error)))
"""


@pytest.mark.parametrize(
    "call, environment, expected",
    [
        ('P.from_model_id("my-proxy@openai:m")', {"MY_PROXY_API_KEY": "pk", "OPENAI_API_KEY": "ok"}, "pk"),
        ('P.from_model_id("my-proxy@openai:m")', {"OPENAI_API_KEY": "ok"},
         "missing MY_PROXY_API_KEY; pass api_key=... or set the environment variable"),
        ('P.from_model_id("@openai:m")', {"_API_KEY": "empty-prefix"}, "empty-prefix"),
        ('P.from_model_id("openai:m", api_key="   ")', {"OPENAI_API_KEY": "ok"}, "ok"),
        ('P.from_model_id("openai:m", api_key=" a ")', {"OPENAI_API_KEY": "ok"}, " a "),
        ('P.openai_chat("m")', {"OPENAI_API_KEY": ""}, ""),
        ('P.from_model_id("my-proxy@openai:m", api_key_env="MINE")', {"MINE": "mine", "MY_PROXY_API_KEY": "pk"}, "mine"),
        ('P.anthropic("m", api_key_env="MINE")', {"MINE": "mine", "ANTHROPIC_API_KEY": "ak"}, "mine"),
        ('P.gemini("m")', {"GEMINI_API_KEY": "gk"}, "gk"),
        # getenv stops at NUL: such a name would read another variable, so it counts as not set.
        ('P.from_model_id("SECRET\\0@openai:m")', {"SECRET": "leaked"},
         "missing SECRET\x00_API_KEY; pass api_key=... or set the environment variable"),
        ('P.openai_responses("m", api_key_env="SECRET\\0X")', {"SECRET": "leaked"},
         "missing SECRET\x00X; pass api_key=... or set the environment variable"),
    ],
)
def test_api_key_resolution(call, environment, expected):
    assert run_isolated(key_or_error(call), **environment) == expected


def test_environment_prefix_base_url():
    code = """
    print(json.dumps([d(P.from_model_id("my-proxy@openai:m"))["base_url"],
                      d(P.from_model_id("my-proxy@openai:m", base_url="http://explicit"))["base_url"],
                      d(P.from_model_id("@openai:m"))["base_url"]]))
    """
    environment = {"MY_PROXY_API_KEY": "pk", "MY_PROXY_BASE_URL": "http://proxy/v1", "_API_KEY": "k",
                   "_BASE_URL": "http://empty/v1"}
    assert run_isolated(code, **environment) == ["http://proxy/v1", "http://explicit", "http://empty/v1"]


def test_auth_file_with_nul_is_refused():
    with pytest.raises(ValueError, match="auth_file"):
        ProviderModel.codex_oauth("m", auth_file="auth\0.json")


def test_codex_oauth_with_settings_is_a_profile_override(tmp_path):
    code = f"""
    plain = d(P.codex_oauth("gpt-c", auth_file={str(tmp_path / "auth.json")!r}))
    wrapped = d(P.codex_oauth("gpt-c", model_settings={{"max_tokens": 7}}, auth_file={str(tmp_path / "auth.json")!r}))
    print(json.dumps([plain, wrapped]))
    """
    plain, wrapped = run_isolated(code, QUORVANTIS_CODEX_BASE_URL="http://127.0.0.1:9/backend")
    assert plain["adapter"] == "codex_oauth" and plain["default_settings"] is None
    assert plain["base_url"] == "http://127.0.0.1:9/backend" and plain["provider"] == "codex"
    assert wrapped["adapter"] == "profile_override" and wrapped["default_settings"] == {"max_tokens": 7}
    assert wrapped["family"] == plain["family"] and wrapped["inner"]["model"] == "gpt-c"


FACTORY_KEYS = [
    ("openai_responses", "OPENAI_API_KEY"),
    ("openai_chat", "OPENAI_API_KEY"),
    ("anthropic", "ANTHROPIC_API_KEY"),
    ("gemini", "GEMINI_API_KEY"),
    ("from_model_id", "OPENAI_API_KEY"),
]

KEY, SETTINGS, PRESET, NO_JSON = "key", "settings", "preset", "no json form"


# What each entry reports first: the per-provider factories check the key, then the settings, then
# the preset; from_model_id the settings, then the key, then the preset.
@pytest.mark.parametrize(
    "arguments, per_provider, by_model_id",
    [
        ({"model_settings": 5}, KEY, SETTINGS),
        ({"model_settings": [1]}, KEY, SETTINGS),
        ({"model_settings": {"temperature": "hot"}}, KEY, SETTINGS),
        ({"model_settings": {1, 2}}, KEY, NO_JSON),
        ({"model_settings": 5, "model_config_preset": "nope"}, KEY, SETTINGS),
        ({"model_config_preset": "nope"}, KEY, KEY),
        ({"api_key": "k", "model_settings": 5, "model_config_preset": "nope"}, SETTINGS, SETTINGS),
        ({"api_key": "k", "model_settings": {"temperature": 0.5}, "model_config_preset": "nope"}, PRESET, PRESET),
    ],
)
@pytest.mark.parametrize("factory, variable", FACTORY_KEYS)
def test_check_order(monkeypatch, factory, variable, arguments, per_provider, by_model_id):
    for name in {name for _, name in FACTORY_KEYS}:
        monkeypatch.delenv(name, raising=False)
    first = by_model_id if factory == "from_model_id" else per_provider
    name = "openai:m" if factory == "from_model_id" else "m"
    with pytest.raises((ValueError, TypeError)) as caught:
        getattr(ProviderModel, factory)(name, **arguments)
    message = str(caught.value)
    if first == KEY:
        assert message.startswith(f"missing {variable}; pass api_key=")
    elif first == SETTINGS:
        assert caught.type is ValueError and message.startswith("invalid model settings: ")
    elif first == NO_JSON:
        assert caught.type is TypeError and "not JSON serializable" in message
    else:
        assert message.startswith("unknown model config preset: nope. available: [\"")
        names = json.loads(message.split("available: ", 1)[1])
        assert names == sorted(names) and all(isinstance(name, str) for name in names)


def test_a_preset_of_another_family_changes_the_profile_not_the_endpoint():
    anthropic_preset = next(name for name in json.loads(preset_names()) if "claude" in name or "anthropic" in name)
    described = probe.describe_model(
        ProviderModel.openai_chat("m", api_key="k", model_config_preset=anthropic_preset))
    assert described["family"] == "anthropic_messages"
    assert described["endpoint_path"] == "chat/completions" and described["provider"] == "openai"


def preset_names():
    try:
        ProviderModel.openai_chat("m", api_key="k", model_config_preset="nope")
    except ValueError as error:
        return str(error).split("available: ", 1)[1]


def test_websocket_word_streams_auto_unless_the_caller_says_http():
    transport = lambda described: described["default_settings"]["provider_settings"]["openai_responses"]["stream_transport"]  # noqa: E731
    assert transport(describe("openai-responses-ws:m", api_key="k")) == "auto"
    assert transport(describe("openai_responses_ws:m", api_key="k")) == "auto"
    caller = {"max_tokens": 3, "provider_settings": {"openai_responses": {"stream_transport": "http"}}}
    described = describe("openai-responses-ws:m", api_key="k", model_settings=native.ModelSettings(caller))
    assert transport(described) == "http" and described["default_settings"]["max_tokens"] == 3
    assert describe("openai:m", api_key="k")["default_settings"] is None


def test_endpoint_and_settings_arguments():
    described = probe.describe_model(ProviderModel.anthropic(
        "m", api_key="k", base_url="http://host/v9", endpoint_path="/custom", model_settings={"temperature": 0.5}))
    assert described["base_url"] == "http://host/v9" and described["endpoint_url"] == "http://host/v9/custom"
    assert described["default_settings"] == {"temperature": 0.5}


def test_each_call_builds_its_own_client():
    first, second = (ProviderModel.openai_responses("m", api_key="k") for _ in range(2))
    assert probe.describe_model(first)["http_client"] != probe.describe_model(second)["http_client"]


def test_python_face():
    with pytest.raises(TypeError):
        ProviderModel()
    assert ProviderModel.__doc__ == "Python wrapper around a production provider model adapter."
    assert ProviderModel.from_model_id.__text_signature__ == f"(model_id, {HTTP_ARGS})"
    for name in ["openai_responses", "openai_chat", "anthropic", "gemini"]:
        assert getattr(ProviderModel, name).__text_signature__ == f"(model_name, {HTTP_ARGS})"
        assert isinstance(vars(ProviderModel)[name], staticmethod)
    assert str(inspect.signature(ProviderModel.codex_oauth)) == "(model_name, model_settings=None, auth_file=None)"
    with pytest.raises(TypeError) as caught:
        ProviderModel.from_model_id("openai:m", api_key=5)
    assert caught.value.__notes__ == ["while processing 'api_key'"]
    assert not hasattr(native, "describe_model") and not hasattr(native, "model_request")


def responses_reply(text):
    message = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
               "content": [{"type": "output_text", "text": text, "annotations": []}]}
    return json.dumps({"id": "resp_1", "object": "response", "status": "completed", "model": "gpt-test",
                       "output": [message]})


END_TO_END = """
import asyncio, json, sys, urllib.request
import quorvantis._native as native
import _quorvantis_testing as probe
port = int(sys.argv[1])
def control(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    with urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data)) as answer:
        return json.loads(answer.read() or b"null")
for path in ["/v1/responses", "/v1/custom"]:
    control("/__stub/script", {"path": path, "responses": [{"status": 200, "headers": [["Content-Type", "application/json"]],
                                                            "body": REPLY}]})
hello = [{"kind": "request", "parts": [{"kind": "user_prompt", "content": [{"kind": "text", "text": "hello"}]}]}]
async def main():
    plain = await probe.model_request(native.ProviderModel.from_model_id("my-proxy@openai:gpt-test"), hello)
    custom = await probe.model_request(
        native.ProviderModel.from_model_id("my-proxy@openai:gpt-test", endpoint_path="/custom"), hello)
    return plain, custom
plain, custom = asyncio.run(main())
print(json.dumps({"responses": [plain, custom], "requests": control("/__stub/requests")}))
"""


def test_a_request_reaches_the_endpoint_of_the_environment_prefix():
    stub = subprocess.Popen([sys.executable, str(STUB)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(stub.stdout.readline().split()[1])
        env = fresh_environment(MY_PROXY_API_KEY="proxy-key", MY_PROXY_BASE_URL=f"http://127.0.0.1:{port}/v1",
                                OPENAI_API_KEY="never-sent", no_proxy="*")
        code = END_TO_END.replace("REPLY", repr(responses_reply("canned reply")))
        out = subprocess.run([sys.executable, "-c", code, str(port)], env=env, capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        result = json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        stub.stdin.close()
        stub.wait(timeout=10)
    for response in result["responses"]:
        texts = [part["text"] for part in response["parts"] if "text" in part]
        assert texts == ["canned reply"]
    first, second = result["requests"]
    assert first["method"] == "POST" and first["path"] == "/v1/responses"
    headers = {name.lower(): value for name, value in first["headers"]}
    assert headers["authorization"] == "Bearer proxy-key"
    assert json.loads(first["body"])["model"] == "gpt-test"
    assert second["path"] == "/v1/custom"
