#pragma once
// The run of one accepted background attempt: the child runs on a private copy of the parent's
// context while the parent goes on; the durable owner lease is renewed meanwhile; a child that does
// not stop within the grace period after cancellation is abandoned; and the outcome is recorded,
// its context delta kept for the parent and its result queued for delivery. Nothing is written
// through the parent's handle: the context behind it may be a per-call copy nobody reads again.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/args.hpp"
#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/delegation.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::agent::subagent::registry {

inline constexpr std::string_view kCancellationDeadlineError = "background subagent task aborted after cancellation deadline";
inline constexpr std::string_view kControlLostError = "background attempt control was lost";

// What the inner routine hands back once the child has run.
struct BackgroundDelegateWorkerCompletion {
  supervisor::BackgroundSubagentContextDelta delta;
  runtime::AgentResult<SubagentResult> outcome;
  // The child run's id, when the delegation succeeded.
  std::optional<core::RunId> child_run_id;
};

// Moves the attempt to `status`, in the store first when there is one.
boost::asio::awaitable<std::expected<void, supervisor::BackgroundSubagentError>> transition_background_attempt(
    supervisor::BackgroundSubagentSupervisor& supervisor, const core::SubagentAttemptId& attempt_id,
    supervisor::BackgroundSubagentExecutionStatus status);

// Runs the child on a snapshot of the parent taken at its start and computes the delta.
runtime::AgentTask<BackgroundDelegateWorkerCompletion> run_background_delegate_inner(
    tools::ToolContext tool_context, DelegateArgs args, core::SubagentAttemptId attempt_id, std::string agent_id,
    std::shared_ptr<const SubagentRegistry> registry,
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor, context::AgentContextHandle parent_context);

// The whole run; every outcome is reported through the supervisor. An exception escaping it is a
// bug, which the finalizer records as the attempt's failure.
boost::asio::awaitable<void> run_background_delegate(tools::ToolContext tool_context, DelegateArgs args,
                                                     core::SubagentAttemptId attempt_id, std::string agent_id,
                                                     std::shared_ptr<const SubagentRegistry> registry,
                                                     std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor,
                                                     context::AgentContextHandle parent_context);

}  // namespace quorvantis::agent::subagent::registry
