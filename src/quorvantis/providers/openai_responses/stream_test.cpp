#include "quorvantis/providers/openai_responses/stream.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers::openai_responses {
namespace {

using testing::fixture_lines;
using testing::json;

// Every record of the recorded events, one compact line each; an error as {"error": its text}.
std::vector<std::string> replay(std::string_view name, bool* completed = nullptr) {
  OpenAiResponsesStreamParser parser;
  std::vector<std::string> records;
  for (const auto& line : fixture_lines(name)) {
    auto events = parser.push_event(json(line));
    if (!events) {
      records.push_back(base::dump_json({{"error", events.error().display()}}));
      continue;
    }
    for (const auto& event : *events) records.push_back(base::to_json_text(event));
  }
  if (completed != nullptr) *completed = parser.completed();
  return records;
}

TEST(OpenAiResponsesStreamTest, RecordedSequences) {
  for (const char* name : {"text_and_reasoning", "function_calls", "already_complete"}) {
    SCOPED_TRACE(name);
    bool completed = false;
    const auto records = replay(std::string("openai_responses/") + name + ".events.jsonl", &completed);
    EXPECT_EQ(records, fixture_lines(std::string("openai_responses/") + name + ".records.jsonl"));
    EXPECT_TRUE(completed);
  }
}

TEST(OpenAiResponsesStreamTest, NotCompletedWithoutTheCompletionEvent) {
  OpenAiResponsesStreamParser parser;
  ASSERT_TRUE(parser.push_event(json(R"({"type":"response.output_text.delta","delta":"x"})")));
  EXPECT_FALSE(parser.completed());
}

struct FailedCase {
  const char* event;
  std::uint16_t status;
  bool retryable;
};

TEST(OpenAiResponsesStreamTest, FailedReplyStatusAndRetry) {
  const std::vector<FailedCase> cases = {
      // Where the status sits, first hit wins: event, response, error, response error.
      {R"({"type":"response.failed","status":418,"response":{"status":502}})", 418, false},
      {R"({"type":"response.failed","response":{"status":502,"error":{"status":400}}})", 502, true},
      {R"({"type":"response.failed","error":{"status_code":409},"response":{"error":{"status":400}}})", 409, true},
      {R"({"type":"response.failed","response":{"error":{"status":404,"code":"slow_down"}}})", 404, true},
      // "status" hides "status_code"; strings and values past 65535 are no status.
      {R"({"type":"response.failed","status":"503","status_code":504})", 500, true},
      {R"({"type":"response.failed","status":65536,"response":{"status_code":65535}})", 65535, false},
      {R"({"type":"response.failed","status":-1})", 500, true},
      // Explicit status with an always-retried code, or another code.
      {R"({"type":"response.failed","status":400,"error":{"code":"rate_limit_exceeded"}})", 400, true},
      {R"({"type":"response.failed","status":400,"error":{"code":"server_is_overloaded"}})", 400, true},
      {R"({"type":"response.failed","status":400,"error":{"code":"websocket_connection_limit_reached"}})", 400, true},
      {R"({"type":"response.failed","status":400,"error":{"code":"insufficient_quota"}})", 400, false},
      {R"({"type":"response.failed","status":429,"error":{"code":"invalid_prompt"}})", 429, true},
      // No status: the code decides; "code" before "type"; the response's error over the event's.
      {R"({"type":"response.failed","response":{"error":{"code":"slow_down"}}})", 503, true},
      {R"({"type":"response.failed","response":{"error":{"code":"rate_limit_exceeded"}}})", 429, true},
      {R"({"type":"response.failed","response":{"error":{"code":"server_is_overloaded"}}})", 503, true},
      {R"({"type":"response.failed","error":{"code":"websocket_connection_limit_reached"}})", 400, true},
      {R"({"type":"response.failed","error":{"type":"insufficient_quota"}})", 429, true},
      {R"({"type":"response.failed","error":{"code":"usage_not_included"}})", 429, true},
      {R"({"type":"response.failed","error":{"code":"cyber_policy"}})", 400, false},
      {R"({"type":"response.failed","response":{"error":{"code":"invalid_prompt"}}})", 400, false},
      {R"({"type":"response.failed","error":{"code":"invalid_request_error"}})", 400, false},
      {R"({"type":"response.failed","error":{"code":"context_length_exceeded"}})", 400, false},
      {R"({"type":"response.failed","error":{"code":7,"type":"invalid_prompt"}})", 500, true},
      {R"({"type":"response.failed","response":{"error":null},"error":{"code":"invalid_prompt"}})", 500, true},
      {R"({"type":"response.failed","error":{"code":"something_else"}})", 500, true},
      {R"({"type":"response.failed"})", 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    OpenAiResponsesStreamParser parser;
    const auto event = json(c.event);
    auto result = parser.push_event(event);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), model::ModelError::Kind::provider_status);
    EXPECT_EQ(result.error().status(), c.status);
    EXPECT_EQ(result.error().retryable(), c.retryable);
    EXPECT_EQ(result.error().body(), event);
  }
}

TEST(OpenAiResponsesStreamTest, IncompleteReplyReason) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
       "unsupported provider response: incomplete response returned, reason: max_output_tokens"},
      {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":1}}})",
       "unsupported provider response: incomplete response returned, reason: unknown"},
      {R"({"type":"response.incomplete"})", "unsupported provider response: incomplete response returned, reason: unknown"},
  };
  for (const auto& [event, text] : cases) {
    OpenAiResponsesStreamParser parser;
    ASSERT_TRUE(parser.push_event(json(R"({"type":"response.output_text.delta","delta":"x"})")));
    auto result = parser.push_event(json(event));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), text);
    EXPECT_FALSE(parser.completed());
  }
}

}  // namespace
}  // namespace quorvantis::providers::openai_responses
