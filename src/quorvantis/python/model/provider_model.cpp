#include "quorvantis/python/model/provider_model.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/model/http_presets.hpp"
#include "quorvantis/model/model_presets.hpp"
#include "quorvantis/model/profile_override.hpp"
#include "quorvantis/model_client/protocol_client.hpp"
#include "quorvantis/oauth/codex_model.hpp"
#include "quorvantis/oauth/store.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/type_builder.hpp"
#include "quorvantis/transport/http_client.hpp"

namespace quorvantis::python::model_api {

namespace {

using model::ProtocolFamily;
using OptionalText = std::optional<std::string>;
using AdapterPtr = std::shared_ptr<const model::ModelAdapter>;

constexpr std::string_view kOAuthPrefix = "oauth@";
constexpr std::string_view kOpenAiKey = "OPENAI_API_KEY";
constexpr std::string_view kAnthropicKey = "ANTHROPIC_API_KEY";
constexpr std::string_view kGeminiKey = "GEMINI_API_KEY";

struct ProviderModelValue {
  AdapterPtr adapter;
};
using BoxedProviderModel = Boxed<ProviderModelValue>;

// One wire protocol as a factory builds it.
struct ProtocolRoute {
  std::string_view provider_name;
  ProtocolFamily family;
  std::string_view default_key_variable;
};

constexpr ProtocolRoute kOpenAiResponses{"openai", ProtocolFamily::open_ai_responses, kOpenAiKey};
constexpr ProtocolRoute kOpenAiChat{"openai", ProtocolFamily::open_ai_chat_completions, kOpenAiKey};
constexpr ProtocolRoute kAnthropic{"anthropic", ProtocolFamily::anthropic_messages, kAnthropicKey};
constexpr ProtocolRoute kGemini{"gemini", ProtocolFamily::gemini_generate_content, kGeminiKey};

// The provider words of a model id ("_" already read as "-"); the ws word also streams Responses
// over a websocket when it can.
struct ProviderWord {
  std::string_view word;
  const ProtocolRoute* route;
  bool websocket = false;
};

constexpr std::array kProviderWords{
    ProviderWord{"openai", &kOpenAiResponses},
    ProviderWord{"openai-responses", &kOpenAiResponses},
    ProviderWord{"openai-responses-ws", &kOpenAiResponses, true},
    ProviderWord{"openai-chat", &kOpenAiChat},
    ProviderWord{"anthropic", &kAnthropic},
    ProviderWord{"claude", &kAnthropic},
    ProviderWord{"gemini", &kGemini},
    ProviderWord{"google", &kGemini},
    ProviderWord{"google-gla", &kGemini},
    ProviderWord{"google-cloud", &kGemini},
    ProviderWord{"google-vertex", &kGemini},
};

// The variable's value when it is set and valid UTF-8. A name holding NUL is never looked up:
// `getenv` would read only its first part, another variable.
std::optional<std::string> environment_text(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !base::utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

// A non-blank explicit key as passed, else the variable's value (an empty value counts).
OptionalText resolve_api_key(const OptionalText& api_key, const OptionalText& api_key_env,
                             std::string_view default_variable) {
  if (api_key && !is_blank(*api_key)) return api_key;
  std::string_view variable = api_key_env ? std::string_view(*api_key_env) : default_variable;
  auto key = environment_text(variable);
  if (!key) raise(PyExc_ValueError, "missing {}; pass api_key=... or set the environment variable", variable);
  return key;
}

// The protocol's default profile, or the whole profile of the named config preset (its own family
// included).
std::optional<model::ModelProfile> provider_profile(const OptionalText& preset, ProtocolFamily family) {
  if (!preset) return model::ModelProfile::for_protocol(family);
  auto config = model::get_model_config(*preset);
  if (!config) {
    raise(PyExc_ValueError, "{}", config.error().display());
    return std::nullopt;
  }
  return std::move(config->profile);
}

model::HttpModelConfig http_preset(ProtocolFamily family, std::string key, std::string_view model_name) {
  switch (family) {
    case ProtocolFamily::open_ai_chat_completions:
      return model::openai_chat_http_config(std::move(key));
    case ProtocolFamily::anthropic_messages:
      return model::anthropic_http_config(std::move(key));
    case ProtocolFamily::gemini_generate_content:
      return model::gemini_http_config(std::move(key), model_name);
    default:
      return model::openai_responses_http_config(std::move(key));
  }
}

// The protocol's preset with the caller's base URL and endpoint path over it.
model::HttpModelConfig endpoint_config(const ProtocolRoute& route, std::string key, std::string_view model_name,
                                       OptionalText base_url, OptionalText endpoint_path) {
  auto config = http_preset(route.family, std::move(key), model_name);
  if (base_url) config.base_url = std::move(*base_url);
  if (endpoint_path) config.set_endpoint_path(std::move(*endpoint_path));
  return config;
}

AdapterPtr build_protocol_model(const ProtocolRoute& route, std::string model_name, model::HttpModelConfig config,
                                const OptionalText& preset, std::optional<model::ModelSettings> settings) {
  auto profile = provider_profile(preset, route.family);
  if (!profile) return nullptr;
  auto http_client = transport::DefaultHttpClient::create();
  if (!http_client) return raise_model_error(http_client.error());
  model_client::ProtocolModelClient client(std::string(route.provider_name), std::move(model_name),
                                           std::move(*profile), std::move(config), std::move(*http_client));
  if (settings) client = std::move(client).with_default_settings(std::move(*settings));
  return std::make_shared<model_client::ProtocolModelClient>(std::move(client));
}

AdapterPtr build_oauth_model(std::string_view provider_name, std::string model_name,
                             std::optional<model::ModelSettings> settings, const OptionalText& auth_file) {
  model::ModelResult<std::shared_ptr<oauth::CodexOAuthResponsesModel>> built;
  if (provider_name == oauth::kCodexProviderName && auth_file) {
    if (!refuse_nul(*auth_file, "auth_file")) return nullptr;
    built = oauth::provider::build_codex_model_with_store(std::move(model_name), oauth::OAuthStore(*auth_file));
  } else {
    built = oauth::provider::infer_oauth_model(provider_name, std::move(model_name));
  }
  if (!built) return raise_model_error(built.error());
  AdapterPtr model = std::move(*built);
  if (!settings) return model;
  model::ProfileOverrideModel wrapper(model, model->profile());
  return std::make_shared<model::ProfileOverrideModel>(std::move(wrapper).with_default_settings(std::move(*settings)));
}

Ref wrap(Call call, AdapterPtr adapter) {
  if (!adapter) return nullptr;
  return BoxedProviderModel::create(call.state.type(ClassSlot::provider_model), ProviderModelValue{std::move(adapter)});
}

// The seven arguments every HTTP factory takes.
consteval auto http_factory(const char* name, const char* first) {
  return signature(name, arg<std::string>(first), arg<OptionalText>("api_key", none),
                   arg<OptionalText>("api_key_env", none), arg<OptionalText>("model_config_preset", none),
                   arg<Ref>("model_settings", none), arg<OptionalText>("base_url", none),
                   arg<OptionalText>("endpoint_path", none))
      .noting_failures()
      .returns("ProviderModel");
}

// A per-provider factory: the key, then the settings, then the preset.
template <const ProtocolRoute& Route>
Ref protocol_factory(Call call, std::string model_name, OptionalText api_key, OptionalText api_key_env,
                     OptionalText preset, Ref model_settings, OptionalText base_url, OptionalText endpoint_path) {
  auto key = resolve_api_key(api_key, api_key_env, Route.default_key_variable);
  if (!key) return nullptr;
  auto config = endpoint_config(Route, std::move(*key), model_name, std::move(base_url), std::move(endpoint_path));
  std::optional<model::ModelSettings> settings;
  if (!extract_model_settings(call.state, model_settings.get(), settings)) return nullptr;
  return wrap(call, build_protocol_model(Route, std::move(model_name), std::move(config), preset, std::move(settings)));
}

Ref from_oauth_model_id(Call call, std::string_view model_id, PyObject* model_settings) {
  std::string_view rest = model_id.substr(kOAuthPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    return raise(PyExc_ValueError, "invalid OAuth model id {}; expected oauth@provider:model", base::debug_quote(model_id));
  }
  std::optional<model::ModelSettings> settings;
  if (!extract_model_settings(call.state, model_settings, settings)) return nullptr;
  return wrap(call, build_oauth_model(rest.substr(0, colon), std::string(rest.substr(colon + 1)), std::move(settings),
                                      std::nullopt));
}

std::string environment_prefix_name(std::string_view prefix) {
  std::string name(prefix);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
  }
  return name;
}

// The ws word's base settings: Responses streamed over a websocket when the endpoint allows it.
model::ModelSettings websocket_settings() {
  model::ModelSettings settings;
  model::OpenAiResponsesSettings responses;
  responses.stream_transport = model::ResponseStreamTransport::auto_;
  settings.provider_settings.openai_responses = std::move(responses);
  return settings;
}

constexpr auto kFromModelId = http_factory("from_model_id", "model_id");

// The model id, then the settings, then the key, then the preset.
Ref from_model_id(Call call, std::string model_id, OptionalText api_key, OptionalText api_key_env, OptionalText preset,
                  Ref model_settings, OptionalText base_url, OptionalText endpoint_path) {
  if (model_id.starts_with(kOAuthPrefix)) return from_oauth_model_id(call, model_id, model_settings.get());
  std::string_view id = model_id;
  auto colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0 || is_blank(id.substr(colon + 1))) {
    return raise(PyExc_ValueError, "invalid model id {}; expected provider:model", base::debug_quote(id));
  }
  std::string_view prefix = id.substr(0, colon);
  std::string model_name(id.substr(colon + 1));
  std::optional<std::string_view> environment;
  std::string word(prefix);
  if (auto at = prefix.find('@'); at != std::string_view::npos) {
    environment = prefix.substr(0, at);
    word = prefix.substr(at + 1);
  }
  std::ranges::replace(word, '_', '-');
  const ProviderWord* found = nullptr;
  for (const ProviderWord& entry : kProviderWords) {
    if (entry.word == word) found = &entry;
  }
  if (!found) return raise(PyExc_ValueError, "unsupported model provider prefix {}", base::debug_quote(word));
  if (environment) {
    std::string name = environment_prefix_name(*environment);
    if (!api_key_env) api_key_env = name + "_API_KEY";
    if (!base_url) base_url = environment_text(name + "_BASE_URL");
  }
  std::optional<model::ModelSettings> settings;
  if (!extract_model_settings(call.state, model_settings.get(), settings)) return nullptr;
  if (found->websocket) settings = settings ? websocket_settings().merge(*settings) : websocket_settings();
  const ProtocolRoute& route = *found->route;
  auto key = resolve_api_key(api_key, api_key_env, route.default_key_variable);
  if (!key) return nullptr;
  auto config = endpoint_config(route, std::move(*key), model_name, std::move(base_url), std::move(endpoint_path));
  return wrap(call, build_protocol_model(route, std::move(model_name), std::move(config), preset, std::move(settings)));
}

constexpr auto kOpenAiResponsesFactory = http_factory("openai_responses", "model_name");
constexpr auto kOpenAiChatFactory = http_factory("openai_chat", "model_name");
constexpr auto kAnthropicFactory = http_factory("anthropic", "model_name");
constexpr auto kGeminiFactory = http_factory("gemini", "model_name");

constexpr auto kCodexOAuth = signature("codex_oauth", arg<std::string>("model_name"), arg<Ref>("model_settings", none),
                                       arg<OptionalText>("auth_file", none))
                                 .noting_failures()
                                 .returns("ProviderModel");

Ref codex_oauth(Call call, std::string model_name, Ref model_settings, OptionalText auth_file) {
  std::optional<model::ModelSettings> settings;
  if (!extract_model_settings(call.state, model_settings.get(), settings)) return nullptr;
  return wrap(call, build_oauth_model(oauth::kCodexProviderName, std::move(model_name), std::move(settings), auth_file));
}

}  // namespace

std::nullptr_t raise_model_error(const model::ModelError& error) {
  return raise(PyExc_RuntimeError, "{}", error.display());
}

std::shared_ptr<const model::ModelAdapter> provider_model_adapter(ModuleState& state, PyObject* object) {
  if (!Py_IS_TYPE(object, state.type(ClassSlot::provider_model))) return nullptr;
  return BoxedProviderModel::of(object).adapter;
}

Ref create_provider_model_class(PyObject* module) {
  return TypeBuilder(qualified_class_name(module, "ProviderModel"),
                     "Python wrapper around a production provider model adapter.")
      .holds<ProviderModelValue>()
      .static_method<kFromModelId, from_model_id>("A model from a model id: WORD:MODEL, ENV@WORD:MODEL or oauth@PROVIDER:MODEL.")
      .static_method<kOpenAiResponsesFactory, protocol_factory<kOpenAiResponses>>("An OpenAI Responses model.")
      .static_method<kOpenAiChatFactory, protocol_factory<kOpenAiChat>>("An OpenAI Chat Completions model.")
      .static_method<kAnthropicFactory, protocol_factory<kAnthropic>>("An Anthropic Messages model.")
      .static_method<kGeminiFactory, protocol_factory<kGemini>>("A Gemini generateContent model.")
      .static_method<kCodexOAuth, codex_oauth>("The ChatGPT Codex model over the OAuth tokens of the auth file.")
      .build(module, ClassSlot::provider_model);
}

}  // namespace quorvantis::python::model_api
