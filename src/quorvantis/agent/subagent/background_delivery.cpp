#include "quorvantis/agent/subagent/background_delivery.hpp"

#include <optional>
#include <string>
#include <utility>

namespace quorvantis::agent::subagent {

namespace {

using supervisor::BackgroundSubagentDeliveryStatus;
using supervisor::BackgroundSubagentState;
using supervisor::ClaimedBackgroundSubagentMessage;

}  // namespace

namespace registry {

void deliver_background_result(supervisor::BackgroundSubagentSupervisor& supervisor,
                               const core::SubagentAttemptId& attempt_id,
                               const supervisor::BackgroundSubagentTaskResult& terminal_result) {
  supervisor.queue_result_message(attempt_id, terminal_result);
}

}  // namespace registry

runtime::CapabilitySpec BackgroundSubagentCapability::spec() const {
  return runtime::CapabilitySpec(std::string(kBackgroundCapabilityId));
}

runtime::CapabilityTask<void> BackgroundSubagentCapability::on_run_start_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context) const {
  context.dependencies.insert_arc(supervisor_);
  co_await drain_into_context(context);
  co_return runtime::CapabilityResult<void>{};
}

runtime::CapabilityTask<void> BackgroundSubagentCapability::before_tool_execution_with_context(
    runtime::AgentRunState&, runtime::AgentContext&, tools::ToolContext& tool_context,
    const model::ToolCallPart&) const {
  tool_context.dependencies.insert_arc(supervisor_);
  co_return runtime::CapabilityResult<void>{};
}

runtime::CapabilityTask<model::MessageHistory> BackgroundSubagentCapability::prepare_model_messages_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, model::MessageHistory messages) const {
  context.dependencies.insert_arc(supervisor_);
  co_await drain_into_context(context);
  co_return messages;
}

boost::asio::awaitable<void> BackgroundSubagentCapability::drain_into_context(context::AgentContext& context) const {
  auto& supervisor = *supervisor_;
  supervisor.apply_context_deltas(context);
  context.subscribe_messages();
  const auto owner = context.run_id ? context.run_id->str() : context.agent_id.str();
  const auto& continuation_run_id = context.run_id;

  std::vector<ClaimedBackgroundSubagentMessage> claimed;
  if (!supervisor.store()) {
    claimed = supervisor.claim_pending_messages(owner, continuation_run_id);
  } else {
    const auto pending = supervisor.with_state([](BackgroundSubagentState& state) { return state.pending_messages; });
    for (const auto& [attempt_id, message] : pending) {
      // Claimed for this very run by an earlier drain: that claim again, with no store call.
      auto held = supervisor.with_state([&](BackgroundSubagentState& state) -> std::optional<std::string> {
        auto kept = state.results.find(attempt_id);
        if (kept == state.results.end() || kept->second.delivery_status != BackgroundSubagentDeliveryStatus::claimed ||
            !kept->second.delivery_claim || !kept->second.delivery_claim->continuation_run_id ||
            kept->second.delivery_claim->continuation_run_id != continuation_run_id) {
          return std::nullopt;
        }
        return kept->second.delivery_claim->claim_id;
      });
      if (held) {
        claimed.push_back({attempt_id, std::move(*held), message});
        continue;
      }
      supervisor::BackgroundSubagentDeliveryClaim claim{supervisor::queued_claim_id(owner, attempt_id),
                                                        continuation_run_id,
                                                        supervisor.options().clock->now() +
                                                            supervisor::kDeliveryClaimPeriod};
      auto claim_id = claim.claim_id;
      auto taken = co_await supervisor.claim_delivery_durable(attempt_id, std::move(claim));
      if (taken) claimed.push_back({attempt_id, std::move(claim_id), message});
    }
  }

  for (auto& [attempt_id, claim_id, message] : claimed) {
    context.send_message(std::move(message));
    // Posted on the live bus: the result is delivered. A refused acknowledgement changes nothing
    // there, the bus keeping one copy per id.
    if (supervisor.store()) {
      auto acknowledged = co_await supervisor.acknowledge_delivery_durable(attempt_id, claim_id);
      (void)acknowledged;
    } else {
      (void)supervisor.acknowledge_delivery(attempt_id, claim_id);
    }
  }
}

}  // namespace quorvantis::agent::subagent
