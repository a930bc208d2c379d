"""ModelSettings and RequestParams: built from a mapping, keywords or a preset, read back as dicts,
and accepted by the model factories as instances or plain mappings."""

import inspect
import json

import pytest

import quorvantis._native as native

ModelSettings = native.ModelSettings
RequestParams = native.RequestParams


class Dumps:
    def __init__(self, json_text=None, data=None):
        if json_text is not None:
            self.model_dump_json = lambda: json_text
        if data is not None:
            self.model_dump = lambda: data


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: ModelSettings(), {}),
        (lambda: ModelSettings({"temperature": 0.5}, temperature=0.2), {"temperature": 0.2}),
        (lambda: ModelSettings({"temperature": 0.5}, max_tokens=10), {"temperature": 0.5, "max_tokens": 10}),
        (lambda: ModelSettings({"temperature": 0.5}, temperature=None), {}),
        (lambda: ModelSettings({"no_such_field": 1}), {}),
        (lambda: ModelSettings(value={"seed": 3}), {"seed": 3}),
        (lambda: ModelSettings(Dumps(json_text='{"top_k": 4}')), {"top_k": 4}),
        (lambda: ModelSettings(Dumps(data={"top_p": 0.25})), {"top_p": 0.25}),
        (lambda: ModelSettings([1]), (ValueError, "model settings must be a mapping")),
        (lambda: ModelSettings("text"), (ValueError, "model settings must be a mapping")),
        (lambda: RequestParams(5), (ValueError, "request params must be a mapping")),
        (lambda: ModelSettings(temperature="hot"), (ValueError, "invalid model settings: ")),
        (lambda: RequestParams(instructions=5), (ValueError, "invalid request params: ")),
        (lambda: ModelSettings(ModelSettings()), (TypeError, "Object of type ModelSettings is not JSON serializable")),
        (lambda: ModelSettings(Dumps(json_text="{nope")), (ValueError, "value is not JSON serializable: ")),
        (lambda: ModelSettings.preset("nope"), (ValueError, "unknown model preset: nope. available: [\"")),
    ],
)
def test_construction(build, expected):
    if isinstance(expected, tuple):
        error, start = expected
        with pytest.raises(error) as caught:
            build()
        assert str(caught.value).startswith(start)
        return
    assert build().to_dict() == expected


def test_request_params_round_trip_and_defaults():
    defaults = RequestParams().to_dict()
    params = RequestParams({"output_schema": {"type": "object"}}, allow_text_output=False, metadata={"k": [1]})
    data = params.to_dict()
    assert data["output_schema"] == {"type": "object"} and data["allow_text_output"] is False and data["metadata"] == {"k": [1]}
    assert RequestParams(data).to_dict() == data and RequestParams(**data).to_dict() == data
    assert RequestParams({}).to_dict() == defaults


def test_to_dict_is_fresh_and_rebuilds_an_equal_object():
    settings = ModelSettings({"max_tokens": 5, "extra_headers": {"x-a": "b"}}, stop_sequences=["end"])
    data = settings.to_dict()
    data["max_tokens"] = 99
    assert settings.to_dict()["max_tokens"] == 5
    assert ModelSettings(settings.to_dict()).to_dict() == settings.to_dict()


def test_preset_names_a_preset_or_alias():
    names = json.loads(str(pytest.raises(ValueError, ModelSettings.preset, "nope").value).split("available: ", 1)[1])
    assert names and names == sorted(names)
    assert isinstance(ModelSettings.preset(names[0]), ModelSettings)
    with pytest.raises(TypeError) as caught:
        ModelSettings.preset(5)
    assert caught.value.__notes__ == ["while processing 'name'"]


def test_factories_take_an_instance_or_a_mapping():
    describe = pytest.importorskip("_quorvantis_testing").describe_model
    for value in [ModelSettings(max_tokens=9), {"max_tokens": 9}]:
        model = native.ProviderModel.openai_chat("m", api_key="k", model_settings=value)
        assert describe(model)["default_settings"] == {"max_tokens": 9}
    # Another class of the module has no JSON form.
    with pytest.raises(TypeError, match="^Object of type RequestParams is not JSON serializable"):
        native.ProviderModel.openai_chat("m", api_key="k", model_settings=RequestParams())


def test_python_face():
    assert str(inspect.signature(ModelSettings)) == "(value=None, **kwargs)"
    assert str(inspect.signature(RequestParams)) == "(value=None, **kwargs)"
    assert ModelSettings.__doc__ == "Python wrapper around provider-neutral model settings."
    assert RequestParams.__doc__ == "Python wrapper around provider-neutral request parameters."
    assert str(inspect.signature(ModelSettings.preset)) == "(name)"
    assert str(inspect.signature(ModelSettings.to_dict)) == "(self, /)"


def _entries():
    """Every entry that reads model settings from Python, each given `value` and no key in the
    environment; the per-provider factories, which look for the key first, are given one."""
    model = native.TestModel()
    factories = [getattr(native.ProviderModel, name) for name in ["openai_responses", "openai_chat", "anthropic", "gemini"]]
    return [
        *[(factory.__name__, lambda value, factory=factory: factory("m", api_key="k", model_settings=value))
          for factory in factories],
        ("from_model_id", lambda value: native.ProviderModel.from_model_id("openai:m", model_settings=value)),
        ("from_model_id oauth", lambda value: native.ProviderModel.from_model_id("oauth@codex:m", model_settings=value)),
        ("codex_oauth", lambda value: native.ProviderModel.codex_oauth("m", model_settings=value)),
        ("Agent", lambda value: native.Agent(model, model_settings=value)),
        ("AgentRuntime", lambda value: native.AgentRuntime(model, model_settings=value)),
        ("CapabilityBundle", lambda value: native.CapabilityBundle("b", model_settings=value)),
        ("Agent.stream", lambda value: native.Agent(model).stream("go", model_settings=value)),
        ("AgentSession.stream", lambda value: native.Agent(model).new_session().stream("go", model_settings=value)),
    ]


@pytest.mark.parametrize("value, shown", [
    ([1], "sequence"),
    ([], "sequence"),
    (Dumps(data=[]), "sequence"),
    (5, "integer `5`"),
    ("text", 'string "text"'),
])
@pytest.mark.parametrize("entry", [name for name, _ in _entries()])
def test_only_a_settings_object_is_read_as_settings(monkeypatch, entry, value, shown):
    for variable in ["OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"]:
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("QUORVANTIS_OAUTH_AUTH_FILE", "/nonexistent/auth.json")
    build = dict(_entries())[entry]
    with pytest.raises(ValueError) as caught:
        build(value)
    assert str(caught.value) == f"invalid model settings: invalid type: {shown}, expected struct ModelSettings"
