#pragma once
// The public records of the background supervisor: its limits, the statuses of attempts and kept
// results, the task info and result records, the steering and cancellation receipts, and its error.
// Supervisor texts longer than their bound are cut at a character boundary and end in "...".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/background.hpp"

namespace quorvantis::agent::subagent::supervisor {

struct BackgroundSubagentLimits {
  std::size_t max_active_attempts = 8;
  std::size_t max_retained_results = 128;
  std::size_t max_steering_queue = 32;
  std::size_t max_steering_bytes = 16384;
  std::size_t max_prompt_bytes = 65536;
  std::size_t max_cancellation_reason_bytes = 1024;
  std::size_t max_inline_result_bytes = 65536;
  std::size_t max_artifact_bytes = 8388608;
  std::size_t max_retained_artifact_bytes = 67108864;
  std::size_t max_operation_id_bytes = 256;
  std::size_t max_operation_history = 256;
  std::chrono::nanoseconds cancellation_grace = std::chrono::seconds(5);
  std::chrono::nanoseconds result_retention = std::chrono::seconds(86400);

  bool operator==(const BackgroundSubagentLimits&) const = default;
};

enum class BackgroundSubagentExecutionStatus : std::uint8_t {
  accepted,
  starting,
  running,
  waiting,
  completed,
  failed,
  cancelled
};
enum class BackgroundSubagentDeliveryStatus : std::uint8_t { undelivered, claimed, delivered };
enum class BackgroundSubagentRetentionStatus : std::uint8_t { inline_text, artifact, expired };

std::string_view status_text(BackgroundSubagentExecutionStatus status);
std::string_view status_text(BackgroundSubagentDeliveryStatus status);
std::string_view status_text(BackgroundSubagentRetentionStatus status);
bool is_terminal(BackgroundSubagentExecutionStatus status);

// The text itself up to `max_bytes`, else its first whole characters up to `max_bytes` - 3 (none when
// `max_bytes` is 3 or less) and "...".
std::string cut_supervisor_text(std::string_view text, std::size_t max_bytes);

// A span as whole seconds and the nanoseconds past them: a result's retention and an owner lease's
// time to live reach far beyond a count of nanoseconds, so a span too long to mean anything is
// recognised rather than wrapped.
struct WideDuration {
  std::chrono::seconds whole{};
  // Below one second.
  std::chrono::nanoseconds fraction{};

  constexpr WideDuration(std::chrono::seconds whole, std::chrono::nanoseconds fraction)
      : whole(whole), fraction(fraction) {}
  // Implicit from any duration that nanoseconds hold without truncation, the limits' form among them.
  template <class Rep, class Period>
    requires std::is_convertible_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>
  constexpr WideDuration(std::chrono::duration<Rep, Period> span)  // NOLINT: implicit on purpose
      : whole(std::chrono::floor<std::chrono::seconds>(span)),
        fraction(std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole)) {}

  // At most the largest signed 64-bit count of milliseconds (9223372036854775 s and 807000000 ns).
  bool fits_milliseconds() const;
};

// `time` plus `span`, held at the ends of the representable times rather than wrapped.
base::Timestamp saturating_after(base::Timestamp time, WideDuration span);

// An optional text or identifier as the supervisor's JSON writes it: the text, or null when absent.
template <class T>
base::Json supervisor_optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return value->str();
  }
}

struct BackgroundSubagentTaskInfo {
  core::SubagentAttemptId attempt_id;
  std::string agent_id;
  std::string subagent_name;
  std::string prompt_preview;
  std::optional<std::string> linked_task_id;
  std::optional<std::string> parent_session_id;
  std::optional<core::RunId> parent_run_id;
  std::optional<core::RunId> child_run_id;
  base::Timestamp accepted_at{};
  base::Timestamp updated_at{};
  bool is_resume = false;
  BackgroundSubagentExecutionStatus status = BackgroundSubagentExecutionStatus::accepted;

  bool operator==(const BackgroundSubagentTaskInfo&) const = default;
  // The listing form: sorted keys, absent optionals null, times in RFC 3339 with "Z".
  base::Json to_json() const;
};

struct BackgroundSubagentDeliveryClaim {
  std::string claim_id;
  std::optional<core::RunId> continuation_run_id;
  base::Timestamp deadline{};

  bool operator==(const BackgroundSubagentDeliveryClaim&) const = default;
};

struct BackgroundSubagentTaskResult {
  core::SubagentAttemptId attempt_id;
  std::string agent_id;
  std::string subagent_name;
  std::optional<std::string> linked_task_id;
  std::optional<std::string> parent_session_id;
  std::optional<core::RunId> parent_run_id;
  std::optional<core::RunId> child_run_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> failure_category;
  std::optional<std::string> cancellation_reason;
  std::optional<BackgroundSubagentDeliveryClaim> delivery_claim;
  std::optional<std::string> delivered_claim_id;
  std::optional<std::string> artifact_ref;
  std::optional<std::string> digest;
  std::uint64_t size_bytes = 0;
  base::Timestamp expires_at{};
  base::Timestamp completed_at{};
  BackgroundSubagentDeliveryStatus delivery_status = BackgroundSubagentDeliveryStatus::undelivered;
  BackgroundSubagentRetentionStatus retention_status = BackgroundSubagentRetentionStatus::inline_text;
  BackgroundSubagentExecutionStatus status = BackgroundSubagentExecutionStatus::completed;

  // The undelivered, inline result of the attempt `info` describes, completed at `completed_at`: size
  // and digest of the full texts, each text cut to `max_inline_bytes`, kept for the retention (one
  // day when the retention is longer than the largest signed 64-bit count of milliseconds).
  static BackgroundSubagentTaskResult terminal(const BackgroundSubagentTaskInfo& info,
                                               BackgroundSubagentExecutionStatus status,
                                               std::optional<std::string_view> result,
                                               std::optional<std::string_view> error, std::size_t max_inline_bytes,
                                               WideDuration retention, base::Timestamp completed_at);

  bool operator==(const BackgroundSubagentTaskResult&) const = default;
};

// The terminal evidence of one attempt while its durable commit is under way, prepared once so that
// every retry commits exactly the same result.
struct PendingTerminalEvidence {
  BackgroundSubagentTaskResult result;
  std::optional<session::BackgroundSubagentArtifact> artifact;

  bool operator==(const PendingTerminalEvidence&) const = default;
};

struct BackgroundSubagentSteeringReceipt {
  std::string attempt_id;
  std::string agent_id;
  std::string steering_id;
  std::string status;

  bool operator==(const BackgroundSubagentSteeringReceipt&) const = default;
  base::Json to_json() const;
};

struct BackgroundSubagentCancellationReceipt {
  std::string attempt_id;
  std::string agent_id;
  std::string cancellation_id;
  std::string status;

  bool operator==(const BackgroundSubagentCancellationReceipt&) const = default;
  base::Json to_json() const;
};

// What a durable owner learns of its lease on an attempt, in this order: renewed (or nothing is
// durable), not renewed but still apparently held, already terminal in the store, or lost.
enum class DurableLeaseState : std::uint8_t { healthy, uncertain, terminal, lost };

class BackgroundSubagentError {
 public:
  enum class Kind : std::uint8_t {
    shutting_down,
    quota_exceeded,
    conversation_active,
    attempt_not_found,
    attempt_terminal,
    prompt_too_large,
    steering_payload_too_large,
    cancellation_reason_too_large,
    steering_queue_full,
    operation_id_too_long,
    operation_history_full,
    operation_id_reused,
    delivery_already_claimed,
    already_delivered,
    durability,
  };

  // Every kind but `durability`, which carries its detail.
  explicit BackgroundSubagentError(Kind kind) : kind_(kind) {}
  static BackgroundSubagentError durability(std::string detail) {
    BackgroundSubagentError error(Kind::durability);
    error.detail_ = std::move(detail);
    return error;
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string display() const;

  bool operator==(const BackgroundSubagentError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// Why a durable terminal commit did not happen: this supervisor no longer owns the attempt, or the
// store failed otherwise (the error says how).
class DurableTerminalPersistenceError {
 public:
  enum class Kind : std::uint8_t { owner_lost, supervisor };

  static DurableTerminalPersistenceError owner_lost() { return DurableTerminalPersistenceError(Kind::owner_lost); }
  static DurableTerminalPersistenceError supervisor(BackgroundSubagentError error) {
    DurableTerminalPersistenceError failure(Kind::supervisor);
    failure.error_.emplace(std::move(error));
    return failure;
  }

  Kind kind() const { return kind_; }
  // Present for `supervisor`.
  const std::optional<BackgroundSubagentError>& error() const { return error_; }

  bool operator==(const DurableTerminalPersistenceError&) const = default;

 private:
  explicit DurableTerminalPersistenceError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<BackgroundSubagentError> error_;
};

}  // namespace quorvantis::agent::subagent::supervisor
