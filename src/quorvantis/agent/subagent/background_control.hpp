#pragma once
// The calls of `steer_subagent` and `cancel_subagent`: the owning main agent queues guidance for one
// of its running background attempts, or asks the supervisor to stop one. An operation id makes a
// repeated call idempotent; the receipt, or the supervisor's refusal, is what the model sees.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/agent/subagent/tool_definitions.hpp"

namespace quorvantis::agent::subagent::registry {

inline constexpr std::string_view kSteeringIdPrefix = "steer_";
inline constexpr std::string_view kCancellationIdPrefix = "cancel_";

// The given id as given when it holds anything but white space; else `prefix` and a new UUID.
std::string background_operation_id(const std::optional<std::string>& given, std::string_view prefix);

DelegationToolHandler<SteerSubagentArgs> steer_subagent_handler(
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor);
DelegationToolHandler<CancelSubagentArgs> cancel_subagent_handler(
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor);

}  // namespace quorvantis::agent::subagent::registry
