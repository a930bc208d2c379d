#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"

#include <algorithm>
#include <limits>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/runtime/request/steering.hpp"

namespace quorvantis::agent::subagent::supervisor {

namespace {

using SupervisorError = BackgroundSubagentError;
using SupervisorErrorKind = BackgroundSubagentError::Kind;

constexpr std::string_view kOwnerIdPrefix = "sdk-host-";
constexpr std::string_view kSteeringQueuedStatus = "queued";
constexpr std::string_view kCancellationRequestedStatus = "cancellation_requested";
constexpr std::string_view kSteeringSource = "main";

std::unexpected<SupervisorError> supervisor_failure(SupervisorErrorKind kind) {
  return std::unexpected(SupervisorError(kind));
}

// A blank reason is no reason.
std::optional<std::string> meaningful_cancellation_reason(std::optional<std::string> reason) {
  if (reason && base::trim_white_space(*reason).empty()) return std::nullopt;
  return reason;
}

}  // namespace

std::string prompt_preview(std::string_view prompt) { return cut_supervisor_text(prompt, kPromptPreviewBytes); }

BackgroundSubagentSupervisor::BackgroundSubagentSupervisor(BackgroundSubagentLimits limits,
                                                           BackgroundSubagentSupervisorOptions options)
    : scope_(kSupervisorScope),
      owner_id_(std::string(kOwnerIdPrefix) + base::uuid_v4()),
      limits_(limits),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::system_clock();
  if (!options_.timers) options_.timers = async::real_timers();
}

std::shared_ptr<BackgroundSubagentSupervisor> BackgroundSubagentSupervisor::with_limits(BackgroundSubagentLimits limits) {
  return with_options(limits, {});
}

std::shared_ptr<BackgroundSubagentSupervisor> BackgroundSubagentSupervisor::with_options(
    BackgroundSubagentLimits limits, BackgroundSubagentSupervisorOptions options) {
  return std::shared_ptr<BackgroundSubagentSupervisor>(new BackgroundSubagentSupervisor(limits, std::move(options)));
}

std::optional<BackgroundSubagentTaskResult> BackgroundSubagentSupervisor::task_result(
    const core::SubagentAttemptId& attempt_id) {
  return with_state([&](BackgroundSubagentState& state) -> std::optional<BackgroundSubagentTaskResult> {
    auto found = state.results.find(attempt_id);
    if (found == state.results.end()) return std::nullopt;
    return found->second;
  });
}

std::map<core::SubagentAttemptId, BackgroundSubagentTaskResult> BackgroundSubagentSupervisor::task_results() {
  return with_state([](BackgroundSubagentState& state) { return state.results; });
}

std::vector<BackgroundSubagentTaskInfo> BackgroundSubagentSupervisor::active_tasks() {
  return with_state([](BackgroundSubagentState& state) {
    std::vector<BackgroundSubagentTaskInfo> infos;
    infos.reserve(state.active.size());
    for (const auto& [id, attempt] : state.active) infos.push_back(attempt.info);
    return infos;
  });
}

std::vector<core::SubagentAttemptId> BackgroundSubagentSupervisor::known_task_ids() {
  const std::size_t cap = limits_.max_active_attempts > std::numeric_limits<std::size_t>::max() - limits_.max_retained_results
                              ? std::numeric_limits<std::size_t>::max()
                              : limits_.max_active_attempts + limits_.max_retained_results;
  return with_state([cap](BackgroundSubagentState& state) {
    std::vector<core::SubagentAttemptId> ids;
    auto active = state.active.begin();
    auto kept = state.results.begin();
    // Both maps are ordered: merge them, taking an id present in both once.
    while (ids.size() < cap && (active != state.active.end() || kept != state.results.end())) {
      if (kept == state.results.end() || (active != state.active.end() && active->first < kept->first)) {
        ids.push_back((active++)->first);
      } else if (active == state.active.end() || kept->first < active->first) {
        ids.push_back((kept++)->first);
      } else {
        ids.push_back(active->first);
        ++active;
        ++kept;
      }
    }
    return ids;
  });
}

bool BackgroundSubagentSupervisor::knows_conversation(const std::string& agent_id, const std::string& subagent_name) {
  return with_state([&](BackgroundSubagentState& state) {
    auto bound = state.conversations.find(agent_id);
    return bound != state.conversations.end() && bound->second == subagent_name;
  });
}

std::optional<BackgroundSubagentChildControl> BackgroundSubagentSupervisor::child_control(
    const core::SubagentAttemptId& attempt_id) {
  return with_state([&](BackgroundSubagentState& state) -> std::optional<BackgroundSubagentChildControl> {
    auto found = state.active.find(attempt_id);
    if (found == state.active.end()) return std::nullopt;
    return BackgroundSubagentChildControl{found->second.cancellation, found->second.steering_queue};
  });
}

void BackgroundSubagentSupervisor::set_child_run_id(const core::SubagentAttemptId& attempt_id,
                                                    std::optional<core::RunId> child_run_id) {
  const auto now = options_.clock->now();
  with_state([&](BackgroundSubagentState& state) {
    auto found = state.active.find(attempt_id);
    if (found == state.active.end()) return;
    found->second.info.child_run_id = std::move(child_run_id);
    found->second.info.updated_at = now;
  });
}

void BackgroundSubagentSupervisor::begin_wait(const core::SubagentAttemptId& attempt_id) {
  with_state([&](BackgroundSubagentState& state) { state.waiting.insert(attempt_id); });
}

void BackgroundSubagentSupervisor::end_wait(const core::SubagentAttemptId& attempt_id) {
  with_state([&](BackgroundSubagentState& state) { state.waiting.erase(attempt_id); });
}

bool BackgroundSubagentSupervisor::is_waiting(const core::SubagentAttemptId& attempt_id) {
  return with_state([&](BackgroundSubagentState& state) { return state.waiting.contains(attempt_id); });
}

std::expected<BackgroundSubagentTaskInfo, BackgroundSubagentError> BackgroundSubagentSupervisor::accept(
    BackgroundSubagentAcceptRequest request) {
  if (request.prompt.size() > limits_.max_prompt_bytes) return supervisor_failure(SupervisorErrorKind::prompt_too_large);
  const auto now = options_.clock->now();
  BackgroundSubagentTaskInfo info{request.attempt_id,
                                  request.agent_id,
                                  request.subagent_name,
                                  prompt_preview(request.prompt),
                                  request.linked_task_id,
                                  request.parent_session_id,
                                  request.parent_run_id,
                                  std::nullopt,
                                  now,
                                  now,
                                  request.is_resume,
                                  BackgroundSubagentExecutionStatus::accepted};
  ActiveAttempt attempt{info, core::CancellationToken(), std::make_shared<SteeringQueue>(), {}, {}, std::nullopt,
                        std::nullopt};
  auto admitted = with_state([&](BackgroundSubagentState& state) -> std::expected<void, SupervisorError> {
    if (state.shutting_down) return supervisor_failure(SupervisorErrorKind::shutting_down);
    if (state.active.size() >= limits_.max_active_attempts) {
      return supervisor_failure(SupervisorErrorKind::quota_exceeded);
    }
    const auto undelivered = std::ranges::count_if(state.results, [](const auto& entry) {
      return entry.second.delivery_status != BackgroundSubagentDeliveryStatus::delivered;
    });
    if (static_cast<std::size_t>(undelivered) >= limits_.max_retained_results) {
      return supervisor_failure(SupervisorErrorKind::quota_exceeded);
    }
    if (state.active_conversations.contains(info.agent_id)) {
      return supervisor_failure(SupervisorErrorKind::conversation_active);
    }
    state.conversations.insert_or_assign(info.agent_id, info.subagent_name);
    state.active_conversations.insert_or_assign(info.agent_id, info.attempt_id);
    state.active.insert_or_assign(info.attempt_id, std::move(attempt));
    return {};
  });
  if (!admitted) return base::forward_error(std::move(admitted));
  changed_.raise();
  return info;
}

void BackgroundSubagentSupervisor::rollback_acceptance(const BackgroundSubagentTaskInfo& info) {
  with_state([&](BackgroundSubagentState& state) {
    state.active.erase(info.attempt_id);
    state.active_conversations.erase(info.agent_id);
    if (!info.is_resume) state.conversations.erase(info.agent_id);
  });
  changed_.raise();
}

boost::asio::awaitable<std::expected<BackgroundSubagentSteeringReceipt, BackgroundSubagentError>>
BackgroundSubagentSupervisor::steer(core::SubagentAttemptId attempt_id, std::string message, std::string steering_id) {
  if (message.size() > limits_.max_steering_bytes) {
    co_return supervisor_failure(SupervisorErrorKind::steering_payload_too_large);
  }
  if (steering_id.size() > limits_.max_operation_id_bytes) {
    co_return supervisor_failure(SupervisorErrorKind::operation_id_too_long);
  }
  struct Reservation {
    std::string agent_id;
    std::shared_ptr<SteeringQueue> queue;
    bool repetition = false;
  };
  auto reserved = with_state([&](BackgroundSubagentState& state) -> std::expected<Reservation, SupervisorError> {
    auto found = state.active.find(attempt_id);
    if (found == state.active.end()) return supervisor_failure(SupervisorErrorKind::attempt_not_found);
    auto& attempt = found->second;
    Reservation reservation{attempt.info.agent_id, attempt.steering_queue, false};
    if (auto known = attempt.steering_ids.find(steering_id); known != attempt.steering_ids.end()) {
      if (known->second != message) return supervisor_failure(SupervisorErrorKind::operation_id_reused);
      reservation.repetition = true;
      return reservation;
    }
    if (attempt.steering_ids.size() >= limits_.max_operation_history) {
      return supervisor_failure(SupervisorErrorKind::operation_history_full);
    }
    attempt.steering_ids.emplace(steering_id, message);
    return reservation;
  });
  if (!reserved) co_return base::forward_error(std::move(reserved));
  BackgroundSubagentSteeringReceipt receipt{attempt_id.str(), reserved->agent_id, steering_id,
                                            std::string(kSteeringQueuedStatus)};
  if (reserved->repetition) co_return receipt;

  {
    auto queue = co_await reserved->queue->lock();
    if (queue->size() >= limits_.max_steering_queue) {
      // Taken back, so the same id can be sent again once the child has drained the queue.
      with_state([&](BackgroundSubagentState& state) {
        if (auto found = state.active.find(attempt_id); found != state.active.end()) {
          found->second.steering_ids.erase(steering_id);
        }
      });
      co_return supervisor_failure(SupervisorErrorKind::steering_queue_full);
    }
    auto steering = context::BusMessage::text(message, std::string(kSteeringSource)).with_target(reserved->agent_id);
    steering.id = steering_id;
    steering.metadata.insert_or_assign(std::string(runtime::kTopicKey), std::string(runtime::kSteeringTopic));
    queue->push_back(std::move(steering));
  }
  const bool still_active =
      with_state([&](BackgroundSubagentState& state) { return state.active.contains(attempt_id); });
  if (!still_active) co_return supervisor_failure(SupervisorErrorKind::attempt_terminal);
  co_return receipt;
}

std::expected<BackgroundSubagentCancellationReceipt, BackgroundSubagentError>
BackgroundSubagentSupervisor::request_cancellation_with_reason(const core::SubagentAttemptId& attempt_id,
                                                               std::string cancellation_id,
                                                               std::optional<std::string> reason) {
  if (cancellation_id.size() > limits_.max_operation_id_bytes) {
    return supervisor_failure(SupervisorErrorKind::operation_id_too_long);
  }
  reason = meaningful_cancellation_reason(std::move(reason));
  if (reason && reason->size() > limits_.max_cancellation_reason_bytes) {
    return supervisor_failure(SupervisorErrorKind::cancellation_reason_too_large);
  }
  struct Target {
    std::string agent_id;
    std::optional<core::CancellationToken> token;
    std::string status;
  };
  auto target = with_state([&](BackgroundSubagentState& state) -> std::expected<Target, SupervisorError> {
    if (auto kept = state.results.find(attempt_id); kept != state.results.end()) {
      return Target{kept->second.agent_id, std::nullopt, std::string(status_text(kept->second.status))};
    }
    auto found = state.active.find(attempt_id);
    if (found == state.active.end()) return supervisor_failure(SupervisorErrorKind::attempt_not_found);
    auto& attempt = found->second;
    if (auto known = attempt.cancellation_ids.find(cancellation_id); known != attempt.cancellation_ids.end()) {
      if (known->second != reason) return supervisor_failure(SupervisorErrorKind::operation_id_reused);
    } else {
      if (attempt.cancellation_ids.size() >= limits_.max_operation_history) {
        return supervisor_failure(SupervisorErrorKind::operation_history_full);
      }
      attempt.cancellation_ids.emplace(cancellation_id, reason);
      if (!attempt.cancellation_reason) attempt.cancellation_reason = reason;
    }
    return Target{attempt.info.agent_id, attempt.cancellation, std::string(kCancellationRequestedStatus)};
  });
  if (!target) return base::forward_error(std::move(target));
  if (target->token) target->token->cancel();
  return BackgroundSubagentCancellationReceipt{attempt_id.str(), std::move(target->agent_id),
                                               std::move(cancellation_id), std::move(target->status)};
}

}  // namespace quorvantis::agent::subagent::supervisor
