#include "quorvantis/agent/subagent/supervisor/supervisor_records.hpp"

#include <tuple>

#include <fmt/format.h>

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::agent::subagent::supervisor {

std::string_view status_text(BackgroundSubagentExecutionStatus status) {
  using S = BackgroundSubagentExecutionStatus;
  switch (status) {
    case S::accepted: return "accepted";
    case S::starting: return "starting";
    case S::running: return "running";
    case S::waiting: return "waiting";
    case S::completed: return "completed";
    case S::failed: return "failed";
    case S::cancelled: return "cancelled";
  }
  return {};
}

std::string_view status_text(BackgroundSubagentDeliveryStatus status) {
  using S = BackgroundSubagentDeliveryStatus;
  switch (status) {
    case S::undelivered: return "undelivered";
    case S::claimed: return "claimed";
    case S::delivered: return "delivered";
  }
  return {};
}

std::string_view status_text(BackgroundSubagentRetentionStatus status) {
  using S = BackgroundSubagentRetentionStatus;
  switch (status) {
    case S::inline_text: return "inline";
    case S::artifact: return "artifact";
    case S::expired: return "expired";
  }
  return {};
}

bool is_terminal(BackgroundSubagentExecutionStatus status) {
  using S = BackgroundSubagentExecutionStatus;
  return status == S::completed || status == S::failed || status == S::cancelled;
}

std::string cut_supervisor_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  constexpr std::string_view kEllipsis = "...";
  const auto cut = max_bytes <= kEllipsis.size() ? 0 : base::utf8_floor_boundary(text, max_bytes - kEllipsis.size());
  return std::string(text.substr(0, cut)).append(kEllipsis);
}

bool WideDuration::fits_milliseconds() const {
  constexpr auto longest = std::chrono::milliseconds::max();
  constexpr auto longest_whole = std::chrono::floor<std::chrono::seconds>(longest);
  constexpr std::chrono::nanoseconds longest_fraction = longest - longest_whole;
  return std::tie(whole, fraction) <= std::tie(longest_whole, longest_fraction);
}

base::Timestamp saturating_after(base::Timestamp time, WideDuration span) {
  std::int64_t nanos = 0;
  std::int64_t after = 0;
  const bool overflow = __builtin_mul_overflow(span.whole.count(), std::int64_t{1'000'000'000}, &nanos) ||
                        __builtin_add_overflow(nanos, span.fraction.count(), &nanos) ||
                        __builtin_add_overflow(time.time_since_epoch().count(), nanos, &after);
  if (overflow) return span.whole.count() < 0 ? base::Timestamp::min() : base::Timestamp::max();
  return base::Timestamp{std::chrono::nanoseconds{after}};
}

base::Json BackgroundSubagentTaskInfo::to_json() const {
  return base::Json{{"attempt_id", attempt_id.str()},
                    {"agent_id", agent_id},
                    {"subagent_name", subagent_name},
                    {"linked_task_id", supervisor_optional_json(linked_task_id)},
                    {"status", status_text(status)},
                    {"child_run_id", supervisor_optional_json(child_run_id)},
                    {"is_resume", is_resume},
                    {"accepted_at", base::format_rfc3339(accepted_at)},
                    {"updated_at", base::format_rfc3339(updated_at)}};
}

base::Json BackgroundSubagentSteeringReceipt::to_json() const {
  return base::Json{{"attempt_id", attempt_id}, {"agent_id", agent_id}, {"steering_id", steering_id}, {"status", status}};
}

base::Json BackgroundSubagentCancellationReceipt::to_json() const {
  return base::Json{
      {"attempt_id", attempt_id}, {"agent_id", agent_id}, {"cancellation_id", cancellation_id}, {"status", status}};
}

std::string BackgroundSubagentError::display() const {
  switch (kind_) {
    case Kind::shutting_down: return "background subagent supervisor is shutting down";
    case Kind::quota_exceeded: return "background subagent quota exceeded";
    case Kind::conversation_active: return "subagent conversation already has an active attempt";
    case Kind::attempt_not_found: return "background subagent attempt not found";
    case Kind::attempt_terminal: return "background subagent attempt is terminal";
    case Kind::prompt_too_large: return "background subagent prompt exceeds configured bounds";
    case Kind::steering_payload_too_large: return "background subagent steering payload exceeds configured bounds";
    case Kind::cancellation_reason_too_large:
      return "background subagent cancellation reason exceeds configured bounds";
    case Kind::steering_queue_full: return "background subagent steering queue is full";
    case Kind::operation_id_too_long: return "background subagent operation id exceeds configured bounds";
    case Kind::operation_history_full: return "background subagent operation history is full";
    case Kind::operation_id_reused: return "background subagent operation id was reused with different input";
    case Kind::delivery_already_claimed: return "background subagent result delivery is already claimed";
    case Kind::already_delivered: return "background subagent result was already delivered";
    case Kind::durability: return fmt::format("background subagent durability operation failed: {}", detail_);
  }
  return {};
}

}  // namespace quorvantis::agent::subagent::supervisor
