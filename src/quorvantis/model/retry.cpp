#include "quorvantis/model/retry.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvantis::model {
namespace {

constexpr std::uint16_t kTooManyRequests = 429;
constexpr std::array<std::string_view, 2> kFailureEventTypes = {"response.failed", "error"};
constexpr std::array<std::string_view, 3> kRateLimitCodes = {"insufficient_quota", "usage_not_included",
                                                             "rate_limit_exceeded"};

// The member, unless it is missing or null.
const base::Json* member(const base::Json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(key);
  return found == value->end() || found->is_null() ? nullptr : &*found;
}

std::optional<std::uint64_t> as_unsigned(const base::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// "status", or "status_code" when "status" is absent.
const base::Json* status_member(const base::Json* value) {
  const base::Json* status = member(value, "status");
  return status != nullptr ? status : member(value, "status_code");
}

std::optional<std::uint16_t> http_status(const base::Json* value) {
  const auto status = as_unsigned(status_member(value));
  if (!status || *status > UINT16_MAX) return std::nullopt;
  return static_cast<std::uint16_t>(*status);
}

}  // namespace

bool RetryPolicy::retries_status(std::uint16_t status) const {
  return std::find(retry_statuses.begin(), retry_statuses.end(), status) != retry_statuses.end();
}

std::uint64_t RetryPolicy::delay_ms_after(std::uint32_t attempt) const {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 31);
  std::uint64_t delay = 0;
  if (__builtin_mul_overflow(base_delay_ms, std::uint64_t{1} << exponent, &delay)) delay = UINT64_MAX;
  return std::min(delay, max_delay_ms);
}

std::chrono::nanoseconds duration_from_millis(std::uint64_t millis) {
  constexpr auto kMaxMillis = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (millis > kMaxMillis) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

bool should_retry_error(const ModelError& error, const RetryPolicy& policy) {
  switch (error.kind()) {
    case ModelError::Kind::transport:
      return true;
    case ModelError::Kind::provider_status:
      return error.retryable() || policy.retries_status(error.status());
    default:
      return false;
  }
}

std::optional<ModelError> websocket_rate_limit_event_error(const base::Json& event) {
  const base::Json* type = member(&event, "type");
  if (type == nullptr || !type->is_string() ||
      std::find(kFailureEventTypes.begin(), kFailureEventTypes.end(), type->get_ref<const std::string&>()) ==
          kFailureEventTypes.end()) {
    return std::nullopt;
  }
  const base::Json* response = member(&event, "response");
  const base::Json* error = member(&event, "error");
  if (error == nullptr) error = member(response, "error");
  if (error != nullptr && !error->is_object()) error = nullptr;

  bool limited = false;
  if (auto status = http_status(&event); status) {
    limited = *status == kTooManyRequests;
  } else if (auto response_status = http_status(response); response_status) {
    limited = *response_status == kTooManyRequests;
  } else if (error == nullptr) {
    return std::nullopt;
  } else {
    limited = as_unsigned(status_member(error)) == std::optional<std::uint64_t>(kTooManyRequests);
  }

  const base::Json* code = member(error, "code");
  if (code == nullptr) code = member(error, "type");
  if (code != nullptr && code->is_string()) {
    const auto& text = code->get_ref<const std::string&>();
    if (!limited &&
        std::find(kRateLimitCodes.begin(), kRateLimitCodes.end(), text) == kRateLimitCodes.end()) {
      return std::nullopt;
    }
  } else if (!limited) {
    return std::nullopt;
  }
  return ModelError::provider_status(kTooManyRequests, true, event);
}

}  // namespace quorvantis::model
