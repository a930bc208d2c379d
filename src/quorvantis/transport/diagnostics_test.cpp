#include "quorvantis/transport/diagnostics.hpp"

#include <gtest/gtest.h>

namespace quorvantis::transport {
namespace {

using base::Json;
using model::ModelError;

TEST(TransportDiagnostics, Payloads) {
  const auto selected = transport_selected_diagnostic("codex", "gpt-5", "websocket");
  EXPECT_EQ(selected.kind, "model_transport_selected");
  EXPECT_EQ(selected.payload.dump(),
            R"({"message":"model transport: websocket","model":"gpt-5","provider":"codex","transport":"websocket"})");
  EXPECT_TRUE(selected.metadata.empty());

  const auto fallback = transport_fallback_diagnostic("codex", "gpt-5", ModelError::cancelled("stopped"));
  EXPECT_EQ(fallback.kind, "model_transport_fallback");
  EXPECT_EQ(fallback.payload,
            (Json{{"provider", "codex"},
                  {"model", "gpt-5"},
                  {"from", "websocket"},
                  {"to", "http"},
                  {"reason", "cancelled"},
                  {"detail", ModelError::cancelled("stopped").display()},
                  {"message", "model transport: websocket -> http fallback (cancelled)"}}));
}

TEST(TransportDiagnostics, FallbackReasons) {
  const auto status = [](const char* body) { return ModelError::provider_status(429, true, Json::parse(body)); };
  struct Case {
    ModelError error;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {ModelError::transport("reset"), "websocket_transport_error"},
      {status(R"({"error":{"code":"websocket_connection_limit_reached"}})"), "websocket_connection_limit_reached"},
      {status(R"({"code":"websocket_connection_limit_reached"})"), "websocket_connection_limit_reached"},
      {status(R"({"error":{"code":"other"},"code":"websocket_connection_limit_reached"})"),
       "websocket_connection_limit_reached"},
      {status(R"({"error":{"code":1}})"), "provider_status"},
      {status(R"({"code":"WEBSOCKET_CONNECTION_LIMIT_REACHED"})"), "provider_status"},
      {status(R"("websocket_connection_limit_reached")"), "provider_status"},
      {ModelError::retry_exhausted(2, ModelError::retry_exhausted(3, ModelError::transport("x"))),
       "websocket_transport_error"},
      {ModelError::cancelled("c"), "cancelled"},
      {ModelError::message_mapping("m"), "model_error"},
      {ModelError::response_parsing("p"), "model_error"},
      {ModelError::real_model_request_blocked("u"), "model_error"},
      {ModelError::unsupported_response("u"), "model_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_fallback_reason(c.error), c.reason) << c.error.display();
}

}  // namespace
}  // namespace quorvantis::transport
