#include "quorvantis/agent/subagent/wait_subagent.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/agent/subagent/background_delegate.hpp"
#include "quorvantis/async/select.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/time.hpp"

namespace quorvantis::agent::subagent::registry {

namespace {

namespace asio = boost::asio;
using supervisor::BackgroundSubagentError;
using supervisor::BackgroundSubagentState;
using supervisor::BackgroundSubagentSupervisor;
using supervisor::BackgroundSubagentTaskResult;
using supervisor::supervisor_optional_json;
using ErrorKind = BackgroundSubagentError::Kind;

constexpr std::string_view kStillRunningMessage = "Subagent is still running.";
constexpr std::string_view kNotReturnedMessage = "The result is owned by another delivery consumer and was not returned.";
constexpr std::string_view kNoParentRunDetail = "durable result consumption requires a parent run identity";

// What one look under the state lock finds of an attempt: its kept result, else the agent id it runs
// under, else nothing (never accepted, abandoned after owner loss, rolled back or evicted). One lock
// for both, so a result recorded between two looks is not taken for a vanished attempt.
struct AttemptLook {
  std::optional<BackgroundSubagentTaskResult> result;
  std::optional<std::string> running_agent_id;

  bool running() const { return !result && running_agent_id; }
};

AttemptLook look_at(BackgroundSubagentSupervisor& supervisor, const core::SubagentAttemptId& attempt_id) {
  return supervisor.with_state([&](BackgroundSubagentState& state) {
    AttemptLook look;
    if (auto kept = state.results.find(attempt_id); kept != state.results.end()) {
      look.result = kept->second;
    } else if (auto active = state.active.find(attempt_id); active != state.active.end()) {
      look.running_agent_id = active->second.info.agent_id;
    }
    return look;
  });
}

base::Json still_running(const core::SubagentAttemptId& attempt_id, const std::optional<std::string>& agent_id) {
  return {{"status", "running"},
          {"attempt_id", attempt_id.str()},
          {"agent_id", supervisor_optional_json(agent_id)},
          {"timed_out", true},
          {"message", kStillRunningMessage}};
}

base::Json not_found(std::string_view attempt_id, const std::vector<core::SubagentAttemptId>& known) {
  auto ids = base::Json::array();
  for (const auto& id : known) ids.push_back(id.str());
  return {{"status", "not_found"}, {"attempt_id", attempt_id}, {"timed_out", false}, {"known_attempt_ids", std::move(ids)}};
}

// Marks attempts as waited on until released, also when the waiting call is dropped.
class WaitMarks {
 public:
  WaitMarks(BackgroundSubagentSupervisor& supervisor, std::vector<core::SubagentAttemptId> ids)
      : supervisor_(supervisor), ids_(std::move(ids)) {
    for (const auto& id : ids_) supervisor_.begin_wait(id);
  }
  WaitMarks(const WaitMarks&) = delete;
  WaitMarks& operator=(const WaitMarks&) = delete;
  ~WaitMarks() { release(); }
  void release() {
    for (const auto& id : ids_) supervisor_.end_wait(id);
    ids_.clear();
  }

 private:
  BackgroundSubagentSupervisor& supervisor_;
  std::vector<core::SubagentAttemptId> ids_;
};

// The deadline, taken once from the supervisor's timer source; none for a zero time-out.
class WaitDeadline {
 public:
  static asio::awaitable<WaitDeadline> start(BackgroundSubagentSupervisor& supervisor,
                                             std::chrono::nanoseconds timeout) {
    WaitDeadline deadline;
    if (timeout > std::chrono::nanoseconds::zero()) {
      const auto executor = co_await asio::this_coro::executor;
      deadline.timer_ = supervisor.options().timers->timer_after(executor, timeout);
    }
    co_return deadline;
  }

  bool passed() const { return !timer_ || timer_->is_ready(); }

  // True when `registration` was raised first; false at the deadline.
  asio::awaitable<bool> changed_before(async::Notification::Registration& registration) {
    // A zero time-out looks once; past the deadline the caller takes a last look anyway.
    if (passed()) co_return false;
    const std::array<async::Branch*, 2> branches{&registration, timer_.get()};
    const auto ready = co_await async::first_ready(branches);
    co_return ready == std::optional<std::size_t>(0) || !timer_->is_ready();
  }

 private:
  std::unique_ptr<async::DeadlineTimer> timer_;
};

// Shape 1 when this wait took the result, shape 2 when another consumer owns it.
asio::awaitable<base::Json> taken_result(std::shared_ptr<BackgroundSubagentSupervisor> supervisor,
                                         context::AgentContextHandle context_handle, std::string parent_agent_id,
                                         BackgroundSubagentTaskResult result) {
  const auto attempt_id = result.attempt_id;
  auto consumed =
      co_await consume_background_result(std::move(parent_agent_id), std::move(supervisor), std::move(context_handle),
                                         attempt_id);
  if (consumed) co_return format_background_result(result);
  co_return format_unavailable_background_result(result, consumed.error());
}

}  // namespace

std::chrono::nanoseconds effective_wait_timeout(double seconds) {
  const std::chrono::duration<double> longest = kMaxWaitTimeout;
  if (!std::isfinite(seconds) || seconds >= longest.count()) return kMaxWaitTimeout;
  if (seconds <= 0.0) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

base::Json format_background_result(const BackgroundSubagentTaskResult& result) {
  base::Json json{{"status", supervisor::status_text(result.status)},
                  {"attempt_id", result.attempt_id.str()},
                  {"agent_id", result.agent_id},
                  {"subagent_name", result.subagent_name},
                  {"linked_task_id", supervisor_optional_json(result.linked_task_id)},
                  {"parent_session_id", supervisor_optional_json(result.parent_session_id)},
                  {"parent_run_id", supervisor_optional_json(result.parent_run_id)},
                  {"child_run_id", supervisor_optional_json(result.child_run_id)},
                  {"delivery_status", supervisor::status_text(result.delivery_status)},
                  {"retention_status", supervisor::status_text(result.retention_status)},
                  {"failure_category", supervisor_optional_json(result.failure_category)},
                  {"cancellation_reason", supervisor_optional_json(result.cancellation_reason)},
                  {"timed_out", false},
                  {"completed_at", base::format_rfc3339(result.completed_at, base::UtcDesignator::numeric_offset)}};
  if (result.result) json["result"] = *result.result;
  if (result.error) json["error"] = *result.error;
  return json;
}

base::Json format_unavailable_background_result(const BackgroundSubagentTaskResult& result,
                                                const BackgroundSubagentError& error) {
  std::string_view status = "unavailable";
  if (error.kind() == ErrorKind::already_delivered) status = "delivered";
  if (error.kind() == ErrorKind::delivery_already_claimed) status = "claimed";
  return {{"status", status},
          {"attempt_id", result.attempt_id.str()},
          {"agent_id", result.agent_id},
          {"timed_out", false},
          {"message", kNotReturnedMessage}};
}

asio::awaitable<std::expected<void, BackgroundSubagentError>> consume_background_result(
    std::string parent_agent_id, std::shared_ptr<BackgroundSubagentSupervisor> supervisor,
    context::AgentContextHandle context_handle, core::SubagentAttemptId attempt_id) {
  auto claim_id = std::string(kWaitClaimPrefix) + attempt_id.str();
  const auto run_id = context_handle.update([](context::AgentContext& parent) { return parent.run_id; });
  if (supervisor->store() && !run_id) co_return std::unexpected(BackgroundSubagentError::durability(std::string(kNoParentRunDetail)));

  supervisor::BackgroundSubagentDeliveryClaim claim{claim_id, run_id,
                                                    supervisor->options().clock->now() + supervisor::kDeliveryClaimPeriod};
  // Only a store failure ends consumption here: who owns the result is settled by the acknowledgement.
  auto claimed = co_await supervisor->claim_delivery_durable(attempt_id, std::move(claim));
  if (!claimed && claimed.error().kind() == ErrorKind::durability) co_return base::forward_error(std::move(claimed));
  auto acknowledged = co_await supervisor->acknowledge_delivery_durable(attempt_id, claim_id);
  if (!acknowledged) co_return base::forward_error(std::move(acknowledged));

  // Hidden from the parent only once this wait owns the result: a result the bus delivered stays there.
  const std::set<std::string> message_ids{supervisor::result_message_id(attempt_id)};
  context_handle.update(
      [&](context::AgentContext& parent) { parent.message_bus.mark_consumed(parent_agent_id, message_ids); });
  co_return std::expected<void, BackgroundSubagentError>{};
}

asio::awaitable<base::Json> wait_for_one_background_subagent(std::shared_ptr<BackgroundSubagentSupervisor> supervisor,
                                                             context::AgentContextHandle context_handle,
                                                             std::string parent_agent_id,
                                                             core::SubagentAttemptId attempt_id,
                                                             std::chrono::nanoseconds timeout) {
  const auto known = supervisor->known_task_ids();
  if (std::ranges::find(known, attempt_id) == known.end()) co_return not_found(attempt_id.str(), known);

  WaitMarks marks(*supervisor, {attempt_id});
  auto deadline = co_await WaitDeadline::start(*supervisor, timeout);
  AttemptLook look;
  for (;;) {
    // Registered before the look, so a change in between still wakes the wait.
    auto registration = supervisor->changed().register_waiter();
    look = look_at(*supervisor, attempt_id);
    if (!look.running()) break;
    const bool changed = co_await deadline.changed_before(registration);
    if (!changed) {
      look = look_at(*supervisor, attempt_id);
      break;
    }
  }
  marks.release();

  if (look.result) {
    auto result = std::move(*look.result);
    co_return co_await taken_result(std::move(supervisor), std::move(context_handle), std::move(parent_agent_id),
                                    std::move(result));
  }
  if (look.running_agent_id) co_return still_running(attempt_id, look.running_agent_id);
  const auto known_now = supervisor->known_task_ids();
  co_return not_found(attempt_id.str(), known_now);
}

asio::awaitable<base::Json> wait_for_all_background_subagents(std::shared_ptr<BackgroundSubagentSupervisor> supervisor,
                                                              context::AgentContextHandle context_handle,
                                                              std::string parent_agent_id,
                                                              std::chrono::nanoseconds timeout) {
  const auto ids = supervisor->known_task_ids();
  if (ids.empty()) co_return base::Json{{"status", "empty"}, {"timed_out", false}, {"results", base::Json::array()}};

  WaitMarks marks(*supervisor, ids);
  auto deadline = co_await WaitDeadline::start(*supervisor, timeout);
  for (bool another_pass = true; another_pass;) {
    another_pass = false;
    auto registration = supervisor->changed().register_waiter();
    for (const auto& id : ids) {
      if (!look_at(*supervisor, id).running()) continue;
      another_pass = co_await deadline.changed_before(registration);
      break;
    }
  }
  std::vector<AttemptLook> looks;
  looks.reserve(ids.size());
  for (const auto& id : ids) looks.push_back(look_at(*supervisor, id));
  marks.release();

  bool timed_out = false;
  bool all_running = true;
  std::optional<std::vector<core::SubagentAttemptId>> known_now;
  auto results = base::Json::array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto& look = looks[i];
    base::Json entry;
    if (look.result) {
      auto result = std::move(*look.result);
      entry = co_await taken_result(supervisor, context_handle, parent_agent_id, std::move(result));
    } else if (look.running_agent_id) {
      timed_out = true;
      entry = still_running(ids[i], look.running_agent_id);
    } else {
      if (!known_now) known_now = supervisor->known_task_ids();
      entry = not_found(ids[i].str(), *known_now);
    }
    all_running = all_running && entry["status"] == "running";
    results.push_back(std::move(entry));
  }
  std::string_view status = "completed";
  if (timed_out) status = all_running ? "running" : "partial";
  co_return base::Json{{"status", status}, {"timed_out", timed_out}, {"results", std::move(results)}};
}

DelegationToolHandler<WaitSubagentArgs> wait_subagent_handler(std::shared_ptr<BackgroundSubagentSupervisor> supervisor) {
  return [supervisor = std::move(supervisor)](tools::ToolContext call,
                                              WaitSubagentArgs args) -> asio::awaitable<tools::ToolOutcome> {
    auto handle = main_agent_context_handle(call, kWaitSubagentToolName, std::string(kWaitMainAgentOnlyMessage));
    if (!handle) co_return base::forward_error(std::move(handle));
    const auto parent_agent_id = handle->snapshot().agent_id.str();
    const auto timeout = effective_wait_timeout(args.timeout_seconds);
    if (args.attempt_id) {
      core::SubagentAttemptId attempt_id(std::move(*args.attempt_id));
      auto waited = co_await wait_for_one_background_subagent(supervisor, std::move(*handle), parent_agent_id,
                                                              std::move(attempt_id), timeout);
      co_return tools::ToolResult(std::move(waited));
    }
    auto waited = co_await wait_for_all_background_subagents(supervisor, std::move(*handle), parent_agent_id, timeout);
    co_return tools::ToolResult(std::move(waited));
  };
}

}  // namespace quorvantis::agent::subagent::registry
