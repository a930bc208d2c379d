#include "quorvantis/transport/audit.hpp"

#include <gtest/gtest.h>

#include "quorvantis/transport/audit_testing.hpp"

namespace quorvantis::transport {
namespace {

using base::Json;
using testing::RecordingRecorder;

ProviderRequestAuditPolicy policy(AuditCaptureMode headers, AuditCaptureMode body, Json replacement = "***") {
  // Upper-case entries match as well: a policy naming "Authorization" must not leave tokens in the clear.
  return ProviderRequestAuditPolicy(std::move(replacement), {"Authorization", "x-api-key"}, {"api_key", "Secret"},
                                    headers, body);
}

TEST(Audit, RedactsBodyKeysAtAnyDepth) {
  const Json body = Json::parse(R"({
    "API_KEY": {"inner": "kept out", "api_key": "never visited"},
    "items": [{"Api_Key": "k1", "other": 1}, [{"SECRET": 2}], "api_key"],
    "model": "m"})");
  const auto redacted = audit::capture_body(body, policy(AuditCaptureMode::none, AuditCaptureMode::redacted));
  EXPECT_EQ(*redacted, Json::parse(R"({
    "API_KEY": "***",
    "items": [{"Api_Key": "***", "other": 1}, [{"SECRET": "***"}], "api_key"],
    "model": "m"})"));
  EXPECT_EQ(audit::capture_body(body, policy(AuditCaptureMode::none, AuditCaptureMode::full)), body);
  EXPECT_EQ(audit::capture_body(body, policy(AuditCaptureMode::none, AuditCaptureMode::none)), std::nullopt);
  EXPECT_EQ(*audit::capture_body(Json::array(), policy(AuditCaptureMode::none, AuditCaptureMode::redacted)),
            Json::array());
}

TEST(Audit, HeadersAndRecord) {
  types::HttpRequest request;
  request.url = "https://api.example/v1/responses";
  request.headers = {{"Authorization", "Bearer tok"}, {"X-API-KEY", "k"}, {"accept", "text/event-stream"}};
  request.body = Json{{"api_key", "k"}, {"input", "hi"}};
  request.metadata = Json{{"quorvantis.run_id", "run_1"}, {"api_key", "metadata is never redacted"}};

  struct Case {
    const char* name;
    Json replacement;
    AuditCaptureMode header_mode;
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::uint64_t> timeout_ms;
  };
  const std::vector<Case> cases = {
      {"string replacement", "***", AuditCaptureMode::redacted, std::chrono::milliseconds(1500),
       std::map<std::string, std::string>{
           {"Authorization", "\"***\""}, {"X-API-KEY", "\"***\""}, {"accept", "text/event-stream"}},
       1500},
      {"number replacement", 0, AuditCaptureMode::redacted, std::chrono::microseconds(999),
       std::map<std::string, std::string>{{"Authorization", "0"}, {"X-API-KEY", "0"}, {"accept", "text/event-stream"}},
       0},
      {"full headers", "***", AuditCaptureMode::full, std::nullopt, request.headers, std::nullopt},
      {"no headers", "***", AuditCaptureMode::none, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<RecordingRecorder>();
    ProviderRequestAuditCapture capture{recorder, policy(c.header_mode, AuditCaptureMode::redacted, c.replacement)};
    request.timeout = c.timeout;
    capture.record("openai", "gpt", true, request);
    ASSERT_EQ(recorder->records.size(), 1u) << c.name;
    const auto& record = recorder->records.front();
    EXPECT_EQ(record.provider, "openai");
    EXPECT_EQ(record.model, "gpt");
    EXPECT_TRUE(record.streamed);
    EXPECT_EQ(record.url, request.url);
    EXPECT_EQ(record.headers, c.headers) << c.name;
    EXPECT_EQ(record.timeout_ms, c.timeout_ms) << c.name;
    EXPECT_EQ(record.body, (Json{{"api_key", c.replacement}, {"input", "hi"}})) << c.name;
    EXPECT_EQ(record.metadata, request.metadata) << c.name;
  }
  // The request sent is untouched.
  EXPECT_EQ(request.headers.at("Authorization"), "Bearer tok");
  EXPECT_EQ(request.body["api_key"], "k");
}

}  // namespace
}  // namespace quorvantis::transport
