#pragma once
// The argument records of the delegation tools. Each refuses keys it does not know, and each has a
// hand-written parameter schema: optional texts are nullable with a null default and no record
// allows additional properties, which the generated schemas do not say.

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

  static constexpr auto fields() {
    using base::field;
    using A = BlockingDelegateArgs;
    return std::make_tuple(field("subagent_name", &A::subagent_name).also_read_as("name"),
                           field("prompt", &A::prompt), field("agent_id", &A::agent_id),
                           field("linked_task_id", &A::linked_task_id), field("metadata", &A::metadata).defaulted());
  }
  static base::Json json_schema();
};

struct DelegateArgs {
  static constexpr std::string_view kName = "DelegateArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::string subagent_name;
  std::string prompt;
  std::optional<std::string> agent_id;
  std::optional<std::string> linked_task_id;

  static constexpr auto fields() {
    using base::field;
    using A = DelegateArgs;
    return std::make_tuple(field("subagent_name", &A::subagent_name).also_read_as("name"),
                           field("prompt", &A::prompt), field("agent_id", &A::agent_id),
                           field("linked_task_id", &A::linked_task_id));
  }
  static base::Json json_schema();
};

struct WaitSubagentArgs {
  static constexpr std::string_view kName = "WaitSubagentArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::optional<std::string> attempt_id;
  // Integers are read as seconds too; null is refused like any other non-number.
  double timeout_seconds = kDefaultWaitTimeoutSeconds;

  static constexpr auto fields() {
    using base::field;
    using A = WaitSubagentArgs;
    return std::make_tuple(field("attempt_id", &A::attempt_id),
                           field("timeout_seconds", &A::timeout_seconds).default_if_missing());
  }
  static base::Json json_schema();
};

struct SteerSubagentArgs {
  static constexpr std::string_view kName = "SteerSubagentArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::string attempt_id;
  std::string message;
  std::optional<std::string> steering_id;

  static constexpr auto fields() {
    using base::field;
    using A = SteerSubagentArgs;
    return std::make_tuple(field("attempt_id", &A::attempt_id), field("message", &A::message),
                           field("steering_id", &A::steering_id));
  }
  static base::Json json_schema();
};

struct CancelSubagentArgs {
  static constexpr std::string_view kName = "CancelSubagentArgs";
  static constexpr bool kDenyUnknownFields = true;

  std::string attempt_id;
  std::optional<std::string> reason;
  std::optional<std::string> cancellation_id;

  static constexpr auto fields() {
    using base::field;
    using A = CancelSubagentArgs;
    return std::make_tuple(field("attempt_id", &A::attempt_id), field("reason", &A::reason),
                           field("cancellation_id", &A::cancellation_id));
  }
  static base::Json json_schema();
};

}  // namespace quorvantis::agent::subagent

QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::BlockingDelegateArgs);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::DelegateArgs);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::WaitSubagentArgs);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::SteerSubagentArgs);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::subagent::CancelSubagentArgs);
