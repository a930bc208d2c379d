#pragma once
// When a failed model call is tried again and how long to wait before it. The asynchronous loop that
// applies the policy is in retry_loop.hpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::model {

struct RetryPolicy {
  // Provider statuses retried even when the error does not say it is retryable.
  std::vector<std::uint16_t> retry_statuses = {408, 409, 425, 429, 500, 502, 503, 504};
  std::uint64_t base_delay_ms = 250;  // before the second attempt
  std::uint64_t max_delay_ms = 2000;
  std::uint32_t max_attempts = 5;  // the first attempt included; 0 counts as 1

  bool retries_status(std::uint16_t status) const;
  // Attempts allowed in all.
  std::uint32_t attempt_limit() const { return max_attempts == 0 ? 1 : max_attempts; }
  // The wait after failed attempt `attempt` (1-based): base * 2^(attempt-1), exponent capped at 31,
  // saturating, then lowered to `max_delay_ms`. No jitter.
  std::uint64_t delay_ms_after(std::uint32_t attempt) const;

  bool operator==(const RetryPolicy&) const = default;
};

// Milliseconds as a duration; values past the duration's range saturate.
std::chrono::nanoseconds duration_from_millis(std::uint64_t millis);

// Transport errors always; provider statuses when flagged retryable or listed; nothing else.
bool should_retry_error(const ModelError& error, const RetryPolicy& policy);

// An early websocket failure that means "rate limited": a retryable provider-status 429 error whose
// body is the whole event; none for any other event.
std::optional<ModelError> websocket_rate_limit_event_error(const base::Json& event);

}  // namespace quorvantis::model
