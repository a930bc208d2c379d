#pragma once
// The argument records of the delegation tools. Each refuses keys it does not know (so its schema
// allows no additional properties), and its optional texts show as nullable with a null default.

#include <optional>
#include <string>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::agent::subagent {

inline constexpr double kDefaultWaitTimeoutSeconds = 30.0;

struct BlockingDelegateArgs {
  static constexpr std::string_view kName = "BlockingDelegateArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::string subagent_name;
  std::string prompt;
  std::optional<std::string> agent_id;
  std::optional<std::string> linked_task_id;
  base::Json metadata;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = BlockingDelegateArgs;
    return std::make_tuple(field("subagent_name", &A::subagent_name).also_read_as("name"),
                           field("prompt", &A::prompt),
                           field("agent_id", &A::agent_id).shows_default().nullable_in_schema(),
                           field("linked_task_id", &A::linked_task_id).shows_default().nullable_in_schema(),
                           field("metadata", &A::metadata).defaulted_in_schema());
  }
};

struct DelegateArgs {
  static constexpr std::string_view kName = "DelegateArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::string subagent_name;
  std::string prompt;
  std::optional<std::string> agent_id;
  std::optional<std::string> linked_task_id;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = DelegateArgs;
    return std::make_tuple(
        field("subagent_name", &A::subagent_name)
            .also_read_as("name")
            .described("Name of the subagent to delegate to."),
        field("prompt", &A::prompt).described("The prompt to send to the subagent."),
        field("agent_id", &A::agent_id)
            .shows_default()
            .nullable_in_schema()
            .described("Optional agent ID carried into task metadata for host-managed continuation."),
        field("linked_task_id", &A::linked_task_id)
            .shows_default()
            .nullable_in_schema()
            .described("Optional separate task-bundle work item linked to this attempt."));
  }
};

struct WaitSubagentArgs {
  static constexpr std::string_view kName = "WaitSubagentArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::optional<std::string> attempt_id;
  // Integers are read as seconds too; null is refused like any other non-number.
  double timeout_seconds = kDefaultWaitTimeoutSeconds;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = WaitSubagentArgs;
    return std::make_tuple(
        field("attempt_id", &A::attempt_id)
            .shows_default()
            .nullable_in_schema()
            .described("Optional background attempt to wait for. Omit to wait for the current known set."),
        field("timeout_seconds", &A::timeout_seconds)
            .default_if_missing()
            .shows_default()
            .with_format("double")
            .described("Maximum seconds to wait before returning without cancelling the subagent."));
  }
};

struct SteerSubagentArgs {
  static constexpr std::string_view kName = "SteerSubagentArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::string attempt_id;
  std::string message;
  std::optional<std::string> steering_id;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = SteerSubagentArgs;
    return std::make_tuple(
        field("attempt_id", &A::attempt_id).described("Active attempt to steer."),
        field("message", &A::message).described("Guidance queued for the child's next control boundary."),
        field("steering_id", &A::steering_id)
            .shows_default()
            .nullable_in_schema()
            .described("Optional stable idempotency id."));
  }
};

struct CancelSubagentArgs {
  static constexpr std::string_view kName = "CancelSubagentArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::string attempt_id;
  std::optional<std::string> reason;
  std::optional<std::string> cancellation_id;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = CancelSubagentArgs;
    return std::make_tuple(
        field("attempt_id", &A::attempt_id).described("Active attempt to cancel."),
        field("reason", &A::reason)
            .shows_default()
            .nullable_in_schema()
            .described("Optional safe cancellation reason."),
        field("cancellation_id", &A::cancellation_id)
            .shows_default()
            .nullable_in_schema()
            .described("Optional stable idempotency id."));
  }
};

}  // namespace quorvantis::agent::subagent

QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::BlockingDelegateArgs);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::DelegateArgs);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::WaitSubagentArgs);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::SteerSubagentArgs);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::CancelSubagentArgs);
