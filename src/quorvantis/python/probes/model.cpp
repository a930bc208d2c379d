// Probes of the model classes: what adapter a factory built, and one request through it, so pytest
// can check both without an agent.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "quorvantis/model/profile_override.hpp"
#include "quorvantis/model_client/protocol_client.hpp"
#include "quorvantis/oauth/codex_model.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/model/scripted_models.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python::testing {
namespace {

namespace asio = boost::asio;
using AdapterPtr = std::shared_ptr<const model::ModelAdapter>;

// The adapter an agent would get for a model object, or null with TypeError set.
AdapterPtr adapter_of(ModuleState& state, PyObject* object) { return model_api::py_model_from_any(state, object); }

base::Json optional_text(const std::optional<std::string>& text) { return text ? base::Json(*text) : base::Json(); }

// The endpoint, key and HTTP client of the protocol client that carries the requests.
void describe_client(const model_client::ProtocolModelClient& client, base::Json& out) {
  const model::HttpModelConfig& config = client.http_config();
  out["base_url"] = config.base_url;
  out["endpoint_path"] = config.endpoint_path;
  out["endpoint_url"] = config.endpoint_url();
  base::Json key;
  if (config.auth) {
    std::visit([&](const auto& auth) {
      if constexpr (std::same_as<std::decay_t<decltype(auth)>, model::BearerAuth>) {
        key = auth.token;
      } else {
        key = auth.value;
      }
    }, *config.auth);
  }
  out["key"] = std::move(key);
  out["http_client"] = reinterpret_cast<std::uintptr_t>(client.http_client().get());
}

base::Json describe(const model::ModelAdapter& adapter) {
  base::Json out = base::Json::object();
  out["provider"] = optional_text(adapter.provider_name());
  out["model"] = adapter.model_name();
  out["family"] = std::string(model::to_string(adapter.profile().protocol_family));
  auto settings = adapter.default_settings();
  out["default_settings"] = settings ? base::to_json(*settings) : base::Json();
  if (auto* client = dynamic_cast<const model_client::ProtocolModelClient*>(&adapter)) {
    out["adapter"] = "protocol";
    describe_client(*client, out);
  } else if (auto* codex = dynamic_cast<const oauth::CodexOAuthResponsesModel*>(&adapter)) {
    out["adapter"] = "codex_oauth";
    describe_client(codex->client(), out);
  } else if (auto* wrapper = dynamic_cast<const model::ProfileOverrideModel*>(&adapter)) {
    out["adapter"] = "profile_override";
    out["inner"] = describe(*wrapper->inner());
  } else {
    out["adapter"] = "other";
  }
  return out;
}

constexpr auto kDescribeModel = signature("describe_model", arg<Ref>("model"));

Ref describe_model(Call call, Ref model) {
  AdapterPtr adapter = adapter_of(call.state, model.get());
  if (!adapter) return nullptr;
  return conversion::json_to_py(describe(*adapter));
}

using Result = std::expected<base::Json, PyFutureError>;

asio::awaitable<Result> request_once(AdapterPtr adapter, model::MessageList messages) {
  model::ModelCall request(std::move(messages), std::nullopt, model::ModelRequestParameters{},
                           model::ModelRequestContext(core::RunId("run_probe"), core::ConversationId("conv_probe")));
  auto response = co_await adapter->request(std::move(request));
  if (!response) co_return std::unexpected(PyFutureError(PyFutureError::Kind::model, response.error().display()));
  co_return base::to_json(*response);
}

constexpr auto kModelFromAny = signature("model_from_any", arg<Ref>("model"));

// The identity (address) of the adapter the coercion gives for `model`.
Ref model_from_any(Call call, Ref model) {
  AdapterPtr adapter = adapter_of(call.state, model.get());
  if (!adapter) return nullptr;
  return Ref::check(PyLong_FromVoidPtr(const_cast<model::ModelAdapter*>(adapter.get())));
}

constexpr auto kModelRequest = signature("model_request", arg<Ref>("model"), arg<Ref>("messages"));

// `messages`: the JSON form of a message list. Resolves to the response's JSON form.
Ref model_request(Call call, Ref model, Ref messages_object) {
  AdapterPtr adapter = adapter_of(call.state, model.get());
  if (!adapter) return nullptr;
  auto json = conversion::py_to_json(call.state, messages_object.get());
  if (!json) return nullptr;
  auto messages = base::from_json<model::MessageList>(*json);
  if (!messages) return raise(PyExc_ValueError, "invalid messages: {}", messages.error().display());
  return Ref::steal(bridge::spawn_py_future(call.state, request_once(std::move(adapter), std::move(*messages)),
                                             json_result_to_py));
}

}  // namespace

std::vector<FunctionDef> model_functions() {
  return {
      function<kDescribeModel, describe_model>("What a model object holds: adapter kind, endpoint, key, settings."),
      function<kModelFromAny, model_from_any>("The identity of the adapter an agent would get for a model object."),
      function<kModelRequest, model_request>("Run one request through a model object; resolves to the response."),
  };
}

}  // namespace quorvantis::python::testing
