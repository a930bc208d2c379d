#include "quorvantis/transport/diagnostics.hpp"

#include <string>

namespace quorvantis::transport {

namespace {

constexpr std::string_view kConnectionLimit = "websocket_connection_limit_reached";

bool is_connection_limit(const base::Json& holder) {
  if (!holder.is_object()) return false;
  const auto code = holder.find("code");
  return code != holder.end() && code->is_string() && code->get_ref<const std::string&>() == kConnectionLimit;
}

}  // namespace

model::StreamDiagnostic transport_selected_diagnostic(std::string_view provider, std::string_view model,
                                                      std::string_view transport) {
  base::Json payload = base::Json::object();
  payload["provider"] = provider;
  payload["model"] = model;
  payload["transport"] = transport;
  payload["message"] = "model transport: " + std::string(transport);
  return model::StreamDiagnostic{std::string(kTransportSelected), std::move(payload), {}};
}

model::StreamDiagnostic transport_fallback_diagnostic(std::string_view provider, std::string_view model,
                                                      const model::ModelError& error) {
  const std::string_view reason = transport_fallback_reason(error);
  base::Json payload = base::Json::object();
  payload["provider"] = provider;
  payload["model"] = model;
  payload["from"] = "websocket";
  payload["to"] = "http";
  payload["reason"] = reason;
  payload["detail"] = error.display();
  payload["message"] = "model transport: websocket -> http fallback (" + std::string(reason) + ")";
  return model::StreamDiagnostic{std::string(kTransportFallback), std::move(payload), {}};
}

std::string_view transport_fallback_reason(const model::ModelError& error) {
  using Kind = model::ModelError::Kind;
  const model::ModelError* current = &error;
  while (current->kind() == Kind::retry_exhausted && current->source() != nullptr) current = current->source();
  switch (current->kind()) {
    case Kind::transport:
      return "websocket_transport_error";
    case Kind::provider_status: {
      const base::Json& body = current->body();
      if (body.is_object()) {
        const auto inner = body.find("error");
        if (inner != body.end() && is_connection_limit(*inner)) return kConnectionLimit;
      }
      return is_connection_limit(body) ? kConnectionLimit : "provider_status";
    }
    case Kind::cancelled:
      return "cancelled";
    default:
      return "model_error";
  }
}

}  // namespace quorvantis::transport
