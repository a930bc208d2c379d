#include "quorvantis/agent/subagent/supervisor/supervisor_results.hpp"

#include <algorithm>

#include "quorvantis/base/saturating.hpp"

namespace quorvantis::agent::subagent::supervisor {

namespace {

constexpr std::string_view kExecutionErrorCategory = "execution_error";
constexpr std::string_view kCancelledCategory = "cancelled";
constexpr std::chrono::seconds kFallbackResultRetention{86400};

std::optional<std::string> inline_result_text(std::optional<std::string_view> text, std::size_t max_inline_bytes) {
  if (!text) return std::nullopt;
  return cut_supervisor_text(*text, max_inline_bytes);
}

// Everything of a terminal result that does not depend on its attempt; `terminal_result_of` adds that.
BackgroundSubagentTaskResult terminal_result_outcome(BackgroundSubagentExecutionStatus status,
                                                     std::optional<std::string_view> result,
                                                     std::optional<std::string_view> error,
                                                     std::size_t max_inline_bytes, WideDuration retention,
                                                     base::Timestamp completed_at) {
  using Status = BackgroundSubagentExecutionStatus;
  BackgroundSubagentTaskResult outcome;
  outcome.size_bytes = base::saturating_add(result ? result->size() : 0, error ? error->size() : 0);
  if (outcome.size_bytes > 0) outcome.digest = session::background_subagent_result_digest(result, error);
  outcome.result = inline_result_text(result, max_inline_bytes);
  outcome.error = inline_result_text(error, max_inline_bytes);
  // A retention longer than the largest count of milliseconds is taken for a mistake and replaced by a day.
  if (!retention.fits_milliseconds()) retention = kFallbackResultRetention;
  outcome.completed_at = completed_at;
  outcome.expires_at = saturating_after(completed_at, retention);
  if (status == Status::failed) outcome.failure_category = std::string(kExecutionErrorCategory);
  if (status == Status::cancelled) outcome.failure_category = std::string(kCancelledCategory);
  outcome.status = status;
  return outcome;
}

BackgroundSubagentTaskResult terminal_result_of(BackgroundSubagentTaskResult outcome,
                                                const BackgroundSubagentTaskInfo& info) {
  outcome.attempt_id = info.attempt_id;
  outcome.agent_id = info.agent_id;
  outcome.subagent_name = info.subagent_name;
  outcome.linked_task_id = info.linked_task_id;
  outcome.parent_session_id = info.parent_session_id;
  outcome.parent_run_id = info.parent_run_id;
  outcome.child_run_id = info.child_run_id;
  return outcome;
}

bool agent_id_has_trace(const BackgroundSubagentState& state, const std::string& agent_id) {
  return state.active_conversations.contains(agent_id) ||
         std::ranges::any_of(state.results, [&](const auto& kept) { return kept.second.agent_id == agent_id; });
}

}  // namespace

BackgroundSubagentTaskResult BackgroundSubagentTaskResult::terminal(
    const BackgroundSubagentTaskInfo& info, BackgroundSubagentExecutionStatus status,
    std::optional<std::string_view> result, std::optional<std::string_view> error, std::size_t max_inline_bytes,
    WideDuration retention, base::Timestamp completed_at) {
  return terminal_result_of(
      terminal_result_outcome(status, result, error, max_inline_bytes, retention, completed_at), info);
}

void trim_results(BackgroundSubagentState& state, std::size_t max_kept) {
  if (state.results.size() <= max_kept) return;
  std::vector<std::pair<base::Timestamp, core::SubagentAttemptId>> candidates;
  for (const auto& [id, kept] : state.results) {
    if (kept.delivery_status != BackgroundSubagentDeliveryStatus::delivered) continue;
    if (state.pending_context_deltas.contains(id)) continue;
    if (std::ranges::any_of(state.pending_messages, [&](const auto& pending) { return pending.attempt_id == id; })) {
      continue;
    }
    candidates.emplace_back(kept.completed_at, id);
  }
  // Evicting one result leaves the others' eligibility as it was, so one ordering serves every step.
  std::ranges::sort(candidates);
  for (const auto& candidate : candidates) {
    if (state.results.size() <= max_kept) break;
    auto evicted = state.results.extract(candidate.second);
    const auto& agent_id = evicted.mapped().agent_id;
    if (!agent_id_has_trace(state, agent_id)) state.conversations.erase(agent_id);
  }
}

std::uint64_t projected_retained_artifact_bytes(const BackgroundSubagentState& state, base::Timestamp now) {
  std::uint64_t bytes = 0;
  for (const auto& [id, kept] : state.results) {
    if (kept.retention_status == BackgroundSubagentRetentionStatus::artifact && kept.expires_at > now) {
      bytes = base::saturating_add(bytes, kept.size_bytes);
    }
  }
  for (const auto& [id, attempt] : state.active) {
    if (!attempt.pending_terminal || !attempt.pending_terminal->artifact) continue;
    const auto& artifact = *attempt.pending_terminal->artifact;
    if (artifact.expires_at > now) bytes = base::saturating_add(bytes, artifact.size_bytes);
  }
  return bytes;
}

std::optional<BackgroundSubagentTaskResult> BackgroundSubagentSupervisor::record_terminal(
    const core::SubagentAttemptId& attempt_id, BackgroundSubagentExecutionStatus status,
    std::optional<std::string_view> result, std::optional<std::string_view> error) {
  // The digest of a long text is the costly part and needs nothing of the attempt: it is taken before
  // the state lock, which stays short.
  auto outcome = terminal_result_outcome(status, result, error, limits_.max_inline_result_bytes,
                                         limits_.result_retention, options_.clock->now());
  return record_terminal_step(attempt_id, [&](const ActiveAttempt& attempt) {
    auto terminal = terminal_result_of(std::move(outcome), attempt.info);
    terminal.cancellation_reason = attempt.cancellation_reason;
    return terminal;
  });
}

std::optional<BackgroundSubagentTaskResult> BackgroundSubagentSupervisor::record_prepared_terminal(
    const core::SubagentAttemptId& attempt_id, BackgroundSubagentTaskResult prepared) {
  return record_terminal_step(attempt_id, [&](const ActiveAttempt&) { return std::move(prepared); });
}

std::optional<BackgroundSubagentTaskResult> BackgroundSubagentSupervisor::record_terminal_step(
    const core::SubagentAttemptId& attempt_id,
    const std::function<BackgroundSubagentTaskResult(const ActiveAttempt&)>& finish) {
  std::optional<ActiveAttempt> ended;
  auto recorded = with_state([&](BackgroundSubagentState& state) -> std::optional<BackgroundSubagentTaskResult> {
    if (auto kept = state.results.find(attempt_id); kept != state.results.end()) return kept->second;
    auto node = state.active.extract(attempt_id);
    if (!node) return std::nullopt;
    ended = std::move(node.mapped());
    // The binding in `conversations` stays, so the conversation can be resumed.
    state.active_conversations.erase(ended->info.agent_id);
    auto kept = state.results.insert_or_assign(attempt_id, finish(*ended)).first->second;
    trim_results(state, limits_.max_retained_results);
    return kept;
  });
  // What else the attempt held (its token, uncancelled, its steering queue and operation ids) goes
  // with it, outside the lock.
  ended.reset();
  changed_.raise();
  return recorded;
}

void BackgroundSubagentSupervisor::enqueue_message(const core::SubagentAttemptId& attempt_id,
                                                   context::BusMessage message) {
  with_state([&](BackgroundSubagentState& state) {
    const bool queued = std::ranges::any_of(state.pending_messages, [&](const PendingResultMessage& pending) {
      return pending.attempt_id == attempt_id || pending.message.id == message.id;
    });
    if (!queued) state.pending_messages.push_back(PendingResultMessage{attempt_id, std::move(message)});
  });
  changed_.raise();
}

void BackgroundSubagentSupervisor::notify_completion(const core::SubagentAttemptId& attempt_id) {
  const auto& callback = options_.completion_callback;
  if (!callback || !*callback) return;
  const auto kept = task_result(attempt_id);
  if (kept && kept->delivery_status == BackgroundSubagentDeliveryStatus::undelivered) (*callback)(*kept);
}

}  // namespace quorvantis::agent::subagent::supervisor
