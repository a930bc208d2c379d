#pragma once
// How finished background work reaches the parent: a recorded result is queued for "main", and the
// delivery capability drains the queue into the parent's live run (at its start and before each
// model request), after applying the pending context deltas. Nothing is ever written through the
// handle of a tool call that has returned: that context may be a per-call copy nobody reads again.

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"

namespace quorvantis::agent::subagent {

inline constexpr std::string_view kBackgroundCapabilityId = "quorvantis.subagent.background";

namespace registry {

// Queues the result's message for "main" and tells the completion callback; it never fails.
void deliver_background_result(supervisor::BackgroundSubagentSupervisor& supervisor,
                               const core::SubagentAttemptId& attempt_id,
                               const supervisor::BackgroundSubagentTaskResult& terminal_result);

}  // namespace registry

class BackgroundSubagentCapability final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  explicit BackgroundSubagentCapability(std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}

  runtime::CapabilitySpec spec() const override;
  runtime::CapabilityTask<void> on_run_start_with_context(runtime::AgentRunState& state,
                                                          runtime::AgentContext& context) const override;
  runtime::CapabilityTask<void> before_tool_execution_with_context(runtime::AgentRunState& state,
                                                                   runtime::AgentContext& context,
                                                                   tools::ToolContext& tool_context,
                                                                   const model::ToolCallPart& call) const override;
  runtime::CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      runtime::AgentRunState& state, runtime::AgentContext& context, model::MessageHistory messages) const override;

  // Applies the pending context deltas, then claims every queued result message, posts it on the
  // context's bus and acknowledges it; a message whose claim is refused stays queued for the next
  // drain. The bus keeps one copy per message id, so a repeated post is harmless.
  boost::asio::awaitable<void> drain_into_context(context::AgentContext& context) const;

 private:
  std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor_;
};

}  // namespace quorvantis::agent::subagent
