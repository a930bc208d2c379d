#include "quorvantis/model/retry.hpp"

#include <gtest/gtest.h>

namespace quorvantis::model {
namespace {

using base::Json;

TEST(RetryPolicy, Defaults) {
  const RetryPolicy policy;
  EXPECT_EQ(policy.retry_statuses, (std::vector<std::uint16_t>{408, 409, 425, 429, 500, 502, 503, 504}));
  EXPECT_EQ(policy.base_delay_ms, 250u);
  EXPECT_EQ(policy.max_delay_ms, 2000u);
  EXPECT_EQ(policy.max_attempts, 5u);
  EXPECT_TRUE(policy.retries_status(503));
  EXPECT_FALSE(policy.retries_status(404));
}

TEST(RetryPolicy, DelaysDoubleAndSaturate) {
  const RetryPolicy policy;
  std::vector<std::uint64_t> delays;
  for (std::uint32_t attempt = 1; attempt <= 6; ++attempt) delays.push_back(policy.delay_ms_after(attempt));
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{250, 500, 1000, 2000, 2000, 2000}));

  RetryPolicy huge;
  huge.base_delay_ms = UINT64_MAX / 3;
  EXPECT_EQ(huge.delay_ms_after(1), 2000u);
  huge.max_delay_ms = UINT64_MAX;
  EXPECT_EQ(huge.delay_ms_after(2), UINT64_MAX / 3 * 2);
  EXPECT_EQ(huge.delay_ms_after(3), UINT64_MAX);  // overflow saturates
  RetryPolicy one;
  one.base_delay_ms = 1;
  one.max_delay_ms = UINT64_MAX;
  EXPECT_EQ(one.delay_ms_after(32), 1ull << 31);
  EXPECT_EQ(one.delay_ms_after(4'000'000'000u), 1ull << 31);  // the exponent stops at 31
}

TEST(RetryPolicy, AttemptLimit) {
  RetryPolicy policy;
  policy.max_attempts = 0;
  EXPECT_EQ(policy.attempt_limit(), 1u);
  policy.max_attempts = 3;
  EXPECT_EQ(policy.attempt_limit(), 3u);
}

TEST(DurationFromMillis, ExactAndSaturating) {
  EXPECT_EQ(duration_from_millis(1'500), std::chrono::nanoseconds(1'500'000'000));
  EXPECT_EQ(duration_from_millis(UINT64_MAX), std::chrono::nanoseconds::max());
}

TEST(ShouldRetryError, ByKind) {
  const RetryPolicy policy;
  const struct {
    ModelError error;
    bool retry;
  } cases[] = {
      {ModelError::transport("reset"), true},
      {ModelError::provider_status(404, false, nullptr), false},
      {ModelError::provider_status(404, true, nullptr), true},
      {ModelError::provider_status(503, false, nullptr), true},
      {ModelError::message_mapping("x"), false},
      {ModelError::response_parsing("x"), false},
      {ModelError::real_model_request_blocked("u"), false},
      {ModelError::retry_exhausted(2, ModelError::transport("x")), false},
      {ModelError::cancelled("x"), false},
      {ModelError::unsupported_response("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_retry_error(c.error, policy), c.retry) << c.error.display();
}

TEST(WebsocketRateLimit, Classifier) {
  const struct {
    const char* event;
    bool limited;
  } cases[] = {
      {R"({"type":"error","status":429})", true},
      {R"({"type":"error","status_code":429})", true},
      {R"({"type":"error","status":400,"error":{"code":"rate_limit_exceeded"}})", true},
      {R"({"type":"error","status":400,"error":{"code":"invalid_request"}})", false},
      {R"({"type":"error","status":400,"error":{"type":"insufficient_quota"}})", true},
      {R"({"type":"error","status":429,"error":{"code":"anything"}})", true},
      {R"({"type":"error","status":400})", false},
      {R"({"type":"error"})", false},
      {R"({"type":"error","error":{"status":429}})", true},
      {R"({"type":"error","error":{"status_code":429,"code":"whatever"}})", true},
      {R"({"type":"error","error":{"code":"usage_not_included"}})", true},
      {R"({"type":"error","error":{"code":42}})", false},
      {R"({"type":"error","status":"429"})", false},
      {R"({"type":"error","status":70000,"error":{"status":429}})",
       true},  // not a status: the error's one counts
      {R"({"type":"response.failed","response":{"status":"failed","error":{"code":"rate_limit_exceeded"}}})",
       true},
      {R"({"type":"response.failed","response":{"status_code":429}})", true},
      {R"({"type":"response.failed","response":{"status_code":500,"error":{"code":"rate_limit_exceeded"}}})",
       true},
      {R"({"type":"response.failed","response":{"status_code":500,"error":{"code":"server_error"}}})", false},
      {R"({"type":"response.completed","status":429})", false},
      {R"({"status":429})", false},
  };
  for (const auto& c : cases) {
    const Json event = Json::parse(c.event);
    const auto error = websocket_rate_limit_event_error(event);
    EXPECT_EQ(error.has_value(), c.limited) << c.event;
    if (error) {
      EXPECT_EQ(*error, ModelError::provider_status(429, true, event));
    }
  }
}

}  // namespace
}  // namespace quorvantis::model
