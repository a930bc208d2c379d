#pragma once
// The call of `wait_subagent`: the main agent waits, for a bounded time, for one or all of its
// background attempts and takes each finished result as the tool's answer. Taking a result claims
// and acknowledges its delivery, so the parent's message bus does not bring it a second time.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/agent/subagent/tool_definitions.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/context/context_handle.hpp"

namespace quorvantis::agent::subagent::registry {

inline constexpr std::string_view kWaitMainAgentOnlyMessage = "wait_subagent is only available to the main agent";
inline constexpr std::string_view kWaitClaimPrefix = "wait:";
inline constexpr std::chrono::seconds kMaxWaitTimeout{300};

// NaN and the infinities wait the longest; anything else is held between 0 and 300 seconds.
std::chrono::nanoseconds effective_wait_timeout(double seconds);

// A finished result (shape 1), a result another consumer owns (shape 2), an attempt still running
// (shape 3) or an unknown one (shape 4), as JSON.
boost::asio::awaitable<base::Json> wait_for_one_background_subagent(
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor, context::AgentContextHandle context_handle,
    std::string parent_agent_id, core::SubagentAttemptId attempt_id, std::chrono::nanoseconds timeout);
// Every known attempt, in ascending id order, each as the single wait reports it.
boost::asio::awaitable<base::Json> wait_for_all_background_subagents(
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor, context::AgentContextHandle context_handle,
    std::string parent_agent_id, std::chrono::nanoseconds timeout);

// Claims and acknowledges the result under "wait:" + attempt id; only then is its bus message
// hidden from the parent, so a result the bus owns stays there.
boost::asio::awaitable<std::expected<void, supervisor::BackgroundSubagentError>> consume_background_result(
    std::string parent_agent_id, std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor,
    context::AgentContextHandle context_handle, core::SubagentAttemptId attempt_id);

base::Json format_background_result(const supervisor::BackgroundSubagentTaskResult& result);
base::Json format_unavailable_background_result(const supervisor::BackgroundSubagentTaskResult& result,
                                                const supervisor::BackgroundSubagentError& error);

// The handler of `wait_subagent` over the parent's supervisor.
DelegationToolHandler<WaitSubagentArgs> wait_subagent_handler(
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor);

}  // namespace quorvantis::agent::subagent::registry
