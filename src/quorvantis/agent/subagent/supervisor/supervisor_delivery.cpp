// How kept results reach the parent: the result message, delivery claims and acknowledgements in
// memory and in the store, the walk over the queued messages, and the context deltas.
#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/agent/subagent/supervisor/supervisor_durable.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_results.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/session/store/background_subagent_store.hpp"

namespace quorvantis::agent::subagent::supervisor {

namespace {

using ErrorKind = BackgroundSubagentError::Kind;

std::unexpected<BackgroundSubagentError> refused(ErrorKind kind) {
  return std::unexpected(BackgroundSubagentError(kind));
}

}  // namespace

std::string result_message_id(const core::SubagentAttemptId& attempt_id) {
  return std::string(kResultMessageIdPrefix) + attempt_id.str();
}

std::string queued_claim_id(std::string_view owner, const core::SubagentAttemptId& attempt_id) {
  return fmt::format("bus:{}:{}:{}", owner, attempt_id.str(), base::uuid_v4());
}

session::DurableBackgroundSubagentDeliveryClaim to_durable(const BackgroundSubagentDeliveryClaim& claim) {
  return {claim.claim_id, durable_run_id(claim.continuation_run_id), claim.deadline};
}

context::BusMessage BackgroundSubagentSupervisor::terminal_result_message(
    const BackgroundSubagentTaskResult& terminal_result, std::string target) {
  std::string text;
  if (terminal_result.result) {
    text = *terminal_result.result;
  } else {
    text = fmt::format("Background delegate '{}' (agent_id: {}, attempt_id: {}) {}", terminal_result.subagent_name,
                       terminal_result.agent_id, terminal_result.attempt_id.str(), status_text(terminal_result.status));
    if (terminal_result.error) text.append(": ").append(*terminal_result.error);
  }
  context::BusMessage message;
  message.id = result_message_id(terminal_result.attempt_id);
  message.content = std::move(text);
  message.source = terminal_result.agent_id;
  message.target = std::move(target);
  return message;
}

void BackgroundSubagentSupervisor::queue_result_message(const core::SubagentAttemptId& attempt_id,
                                                        const BackgroundSubagentTaskResult& terminal_result) {
  enqueue_message(attempt_id, terminal_result_message(terminal_result, std::string(kQueuedResultTarget)));
  notify_completion(attempt_id);
}

std::expected<BackgroundSubagentTaskResult, BackgroundSubagentError> BackgroundSubagentSupervisor::claim_delivery(
    const core::SubagentAttemptId& attempt_id, const BackgroundSubagentDeliveryClaim& claim) {
  const auto now = options_.clock->now();
  return with_state([&](BackgroundSubagentState& state) -> std::expected<BackgroundSubagentTaskResult, BackgroundSubagentError> {
    auto kept = state.results.find(attempt_id);
    if (kept == state.results.end()) return refused(ErrorKind::attempt_not_found);
    auto& result = kept->second;
    switch (result.delivery_status) {
      case BackgroundSubagentDeliveryStatus::delivered: return refused(ErrorKind::already_delivered);
      case BackgroundSubagentDeliveryStatus::claimed:
        if (!result.delivery_claim) return refused(ErrorKind::delivery_already_claimed);
        if (*result.delivery_claim == claim) return result;
        if (now < result.delivery_claim->deadline) return refused(ErrorKind::delivery_already_claimed);
        result.delivery_claim = claim;
        return result;
      case BackgroundSubagentDeliveryStatus::undelivered:
        result.delivery_status = BackgroundSubagentDeliveryStatus::claimed;
        result.delivery_claim = claim;
        return result;
    }
    return refused(ErrorKind::delivery_already_claimed);
  });
}

std::expected<void, BackgroundSubagentError> BackgroundSubagentSupervisor::acknowledge_delivery(
    const core::SubagentAttemptId& attempt_id, const std::string& claim_id) {
  const auto message_id = result_message_id(attempt_id);
  return with_state([&](BackgroundSubagentState& state) -> std::expected<void, BackgroundSubagentError> {
    auto kept = state.results.find(attempt_id);
    if (kept == state.results.end()) return refused(ErrorKind::attempt_not_found);
    auto& result = kept->second;
    if (result.delivery_status == BackgroundSubagentDeliveryStatus::delivered) {
      if (result.delivered_claim_id == claim_id) return {};
      return refused(ErrorKind::already_delivered);
    }
    if (result.delivery_status != BackgroundSubagentDeliveryStatus::claimed || !result.delivery_claim ||
        result.delivery_claim->claim_id != claim_id) {
      return refused(ErrorKind::delivery_already_claimed);
    }
    result.delivery_status = BackgroundSubagentDeliveryStatus::delivered;
    result.delivery_claim.reset();
    result.delivered_claim_id = claim_id;
    std::erase_if(state.pending_messages,
                  [&](const PendingResultMessage& pending) { return pending.message.id == message_id; });
    trim_results(state, limits_.max_retained_results);
    return {};
  });
}

std::vector<ClaimedBackgroundSubagentMessage> BackgroundSubagentSupervisor::claim_pending_messages(
    const std::string& owner, const std::optional<core::RunId>& continuation_run_id) {
  const auto now = options_.clock->now();
  return with_state([&](BackgroundSubagentState& state) {
    std::vector<ClaimedBackgroundSubagentMessage> claimed;
    for (const auto& pending : state.pending_messages) {
      auto kept = state.results.find(pending.attempt_id);
      if (kept == state.results.end()) continue;
      auto& result = kept->second;
      if (result.delivery_status == BackgroundSubagentDeliveryStatus::delivered) continue;
      if (result.delivery_status == BackgroundSubagentDeliveryStatus::claimed) {
        if (!result.delivery_claim) continue;
        // Claimed for the same run already: the same claim again.
        if (continuation_run_id && result.delivery_claim->continuation_run_id == continuation_run_id) {
          claimed.push_back({pending.attempt_id, result.delivery_claim->claim_id, pending.message});
          continue;
        }
        if (now < result.delivery_claim->deadline) continue;
      }
      BackgroundSubagentDeliveryClaim claim{queued_claim_id(owner, pending.attempt_id), continuation_run_id,
                                            now + kDeliveryClaimPeriod};
      result.delivery_status = BackgroundSubagentDeliveryStatus::claimed;
      result.delivery_claim = claim;
      claimed.push_back({pending.attempt_id, std::move(claim.claim_id), pending.message});
    }
    return claimed;
  });
}

boost::asio::awaitable<std::expected<BackgroundSubagentTaskResult, BackgroundSubagentError>>
BackgroundSubagentSupervisor::claim_delivery_durable(core::SubagentAttemptId attempt_id,
                                                     BackgroundSubagentDeliveryClaim claim) {
  if (store()) {
    const auto attempt = attempt_id.str();
    auto durable = to_durable(claim);
    auto stored =
        co_await store().background()->claim_background_subagent_delivery(attempt, std::move(durable));
    if (!stored) co_return std::unexpected(BackgroundSubagentError::durability(stored.error().display()));
  }
  co_return claim_delivery(attempt_id, claim);
}

boost::asio::awaitable<std::expected<void, BackgroundSubagentError>>
BackgroundSubagentSupervisor::acknowledge_delivery_durable(core::SubagentAttemptId attempt_id, std::string claim_id) {
  if (store()) {
    const auto attempt = attempt_id.str();
    auto stored = co_await store().background()->acknowledge_background_subagent_delivery(attempt, claim_id);
    if (!stored) co_return std::unexpected(BackgroundSubagentError::durability(stored.error().display()));
  }
  co_return acknowledge_delivery(attempt_id, claim_id);
}

void BackgroundSubagentSupervisor::publish_committed_context_delta(const core::SubagentAttemptId& attempt_id,
                                                                   BackgroundSubagentContextDelta delta) {
  with_state([&](BackgroundSubagentState& state) {
    if (state.results.contains(attempt_id)) state.pending_context_deltas.insert_or_assign(attempt_id, std::move(delta));
  });
}

void BackgroundSubagentSupervisor::apply_context_deltas(context::AgentContext& context) {
  auto ready = with_state([&](BackgroundSubagentState& state) {
    std::map<core::SubagentAttemptId, BackgroundSubagentContextDelta> taken;
    for (auto pending = state.pending_context_deltas.begin(); pending != state.pending_context_deltas.end();) {
      if (state.results.contains(pending->first)) {
        taken.insert(state.pending_context_deltas.extract(pending++));
      } else {
        ++pending;
      }
    }
    return taken;
  });
  if (ready.empty()) return;
  for (const auto& [attempt_id, delta] : ready) delta.apply(attempt_id, context);
  ready.clear();
  with_state([&](BackgroundSubagentState& state) { trim_results(state, limits_.max_retained_results); });
}

}  // namespace quorvantis::agent::subagent::supervisor
