#include "quorvantis/agent/subagent/background_control.hpp"

#include <utility>

#include "quorvantis/agent/subagent/background_delegate.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/uuid.hpp"

namespace quorvantis::agent::subagent::registry {

namespace asio = boost::asio;

std::string background_operation_id(const std::optional<std::string>& given, std::string_view prefix) {
  if (given && !base::trim_white_space(*given).empty()) return *given;
  return std::string(prefix) + base::uuid_v4();
}

DelegationToolHandler<SteerSubagentArgs> steer_subagent_handler(
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor) {
  return [supervisor = std::move(supervisor)](tools::ToolContext call,
                                              SteerSubagentArgs args) -> asio::awaitable<tools::ToolOutcome> {
    if (auto allowed = ensure_main_agent_tool(call, kSteerSubagentToolName); !allowed) {
      co_return base::forward_error(std::move(allowed));
    }
    auto steering_id = background_operation_id(args.steering_id, kSteeringIdPrefix);
    auto steered = co_await supervisor->steer(core::SubagentAttemptId(std::move(args.attempt_id)),
                                              std::move(args.message), std::move(steering_id));
    if (!steered) co_return std::unexpected(background_tool_error(kSteerSubagentToolName, steered.error()));
    co_return tools::ToolResult(steered->to_json());
  };
}

DelegationToolHandler<CancelSubagentArgs> cancel_subagent_handler(
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor) {
  return [supervisor = std::move(supervisor)](tools::ToolContext call,
                                              CancelSubagentArgs args) -> asio::awaitable<tools::ToolOutcome> {
    if (auto allowed = ensure_main_agent_tool(call, kCancelSubagentToolName); !allowed) {
      co_return base::forward_error(std::move(allowed));
    }
    auto cancelled = supervisor->request_cancellation_with_reason(
        core::SubagentAttemptId(std::move(args.attempt_id)),
        background_operation_id(args.cancellation_id, kCancellationIdPrefix), std::move(args.reason));
    if (!cancelled) co_return std::unexpected(background_tool_error(kCancelSubagentToolName, cancelled.error()));
    co_return tools::ToolResult(cancelled->to_json());
  };
}

}  // namespace quorvantis::agent::subagent::registry
