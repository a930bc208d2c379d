#include "quorvantis/agent/subagent/background_run.hpp"

#include <array>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/agent/subagent/background_delivery.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_durable.hpp"
#include "quorvantis/async/interval.hpp"
#include "quorvantis/async/select.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/session/store/background_subagent_store.hpp"

namespace quorvantis::agent::subagent::registry {

namespace {

namespace asio = boost::asio;
using supervisor::BackgroundSubagentError;
using supervisor::BackgroundSubagentExecutionStatus;
using supervisor::BackgroundSubagentState;
using supervisor::DurableLeaseState;
using Status = BackgroundSubagentExecutionStatus;

// Cancels a spawned helper task when the routine that owns it ends, however it ends.
class AbortOnExit {
 public:
  explicit AbortOnExit(async::AbortHandle handle) : handle_(std::move(handle)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { handle_.abort(); }

 private:
  async::AbortHandle handle_;
};

std::optional<supervisor::BackgroundSubagentTaskInfo> active_info(supervisor::BackgroundSubagentSupervisor& supervisor,
                                                                  const core::SubagentAttemptId& attempt_id) {
  return supervisor.with_state([&](BackgroundSubagentState& state) -> std::optional<supervisor::BackgroundSubagentTaskInfo> {
    auto found = state.active.find(attempt_id);
    if (found == state.active.end()) return std::nullopt;
    return found->second.info;
  });
}

base::Json background_task_metadata(const DelegateArgs& args, const core::SubagentAttemptId& attempt_id,
                                    const std::string& agent_id) {
  base::Json metadata{{"agent_id", agent_id}, {"attempt_id", attempt_id.str()}, {"background", true}};
  if (args.linked_task_id) metadata["linked_task_id"] = *args.linked_task_id;
  return metadata;
}

// How the wait for the child ended.
enum class Ending { finished, deadline, owner_lost };

struct Outcome {
  Status status = Status::failed;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<core::RunId> child_run_id;
  std::optional<supervisor::BackgroundSubagentContextDelta> delta;
};

Status failure_status(const std::optional<core::CancellationToken>& token) {
  return token && token->is_cancelled() ? Status::cancelled : Status::failed;
}

Outcome outcome_of(runtime::AgentResult<BackgroundDelegateWorkerCompletion> finished,
                   const std::optional<core::CancellationToken>& token) {
  Outcome outcome;
  if (!finished) {
    outcome.status = failure_status(token);
    outcome.error = finished.error().display();
    return outcome;
  }
  outcome.delta = std::move(finished->delta);
  if (!finished->outcome) {
    outcome.status = failure_status(token);
    outcome.error = finished->outcome.error().display();
    return outcome;
  }
  outcome.status = Status::completed;
  outcome.result = std::move(finished->outcome->result.output);
  outcome.child_run_id = std::move(finished->child_run_id);
  return outcome;
}

}  // namespace

asio::awaitable<std::expected<void, BackgroundSubagentError>> transition_background_attempt(
    supervisor::BackgroundSubagentSupervisor& supervisor, const core::SubagentAttemptId& attempt_id, Status status) {
  auto info = active_info(supervisor, attempt_id);
  if (!info) co_return std::unexpected(BackgroundSubagentError(BackgroundSubagentError::Kind::attempt_not_found));
  info->status = status;
  info->updated_at = supervisor.options().clock->now();
  if (const auto& store = supervisor.store().background()) {
    const auto attempt = attempt_id.str();
    auto loaded = co_await store->load_background_subagent(attempt);
    if (!loaded) co_return std::unexpected(BackgroundSubagentError::durability(loaded.error().display()));
    auto record = std::move(*loaded);
    // This supervisor's own claim to the attempt, which the store checks against the stored owner.
    record.owner_lease.host_instance_id = supervisor.owner_id();
    record.owner_lease.fencing_generation = supervisor.fencing_generation();
    record.execution_status = supervisor::to_durable(status);
    record.child_run_id = supervisor::durable_run_id(info->child_run_id);
    record.updated_at = info->updated_at;
    auto updated = co_await store->update_background_subagent_execution(std::move(record));
    if (!updated) co_return std::unexpected(BackgroundSubagentError::durability(updated.error().display()));
  }
  supervisor.with_state([&](BackgroundSubagentState& state) {
    if (auto found = state.active.find(attempt_id); found != state.active.end()) found->second.info = std::move(*info);
  });
  supervisor.changed().raise();
  co_return std::expected<void, BackgroundSubagentError>{};
}

runtime::AgentTask<BackgroundDelegateWorkerCompletion> run_background_delegate_inner(
    tools::ToolContext tool_context, DelegateArgs args, core::SubagentAttemptId attempt_id, std::string agent_id,
    std::shared_ptr<const SubagentRegistry> registry,
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor, context::AgentContextHandle parent_context) {
  // The only read of the parent: the child runs on this copy, never on the shared context.
  auto copy = parent_context.snapshot();
  const auto baseline_usage = copy.usage;
  std::set<std::string> baseline_entry_keys;
  for (const auto& [key, entry] : copy.usage_snapshot_entries) baseline_entry_keys.insert(key);
  const auto baseline_event_count = copy.events.events.size();
  model::MessageHistory baseline_history;
  if (auto history = copy.subagent_history.find(agent_id); history != copy.subagent_history.end()) {
    baseline_history = history->second;
  }
  adopt_call_dependencies(copy, tool_context);
  SubagentTask task{core::TaskId::generate().str(), args.prompt, background_task_metadata(args, attempt_id, agent_id)};

  auto control = supervisor->child_control(attempt_id);
  if (!control) co_return std::unexpected(runtime::AgentError::capability(std::string(kControlLostError)));
  auto running = co_await transition_background_attempt(*supervisor, attempt_id, Status::running);
  if (!running) co_return std::unexpected(runtime::AgentError::capability(running.error().display()));

  auto delegated = co_await delegate_task_with_stream_sink(*registry, args.subagent_name, std::move(task), copy,
                                                           std::nullopt, std::move(control));
  BackgroundDelegateWorkerCompletion completion{
      supervisor::BackgroundSubagentContextDelta::from_context(copy, baseline_usage, baseline_entry_keys,
                                                               baseline_event_count, agent_id, baseline_history),
      std::move(delegated), std::nullopt};
  if (completion.outcome) completion.child_run_id = completion.outcome->result.state.run_id;
  co_return completion;
}

asio::awaitable<void> run_background_delegate(tools::ToolContext tool_context, DelegateArgs args,
                                              core::SubagentAttemptId attempt_id, std::string agent_id,
                                              std::shared_ptr<const SubagentRegistry> registry,
                                              std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor,
                                              context::AgentContextHandle parent_context) {
  auto& owner = *supervisor;
  auto starting = co_await transition_background_attempt(owner, attempt_id, Status::starting);
  if (!starting) {
    std::optional<std::string> no_result;
    std::optional<std::string> error(starting.error().display());
    auto recorded = co_await owner.record_terminal_with_retry(attempt_id, Status::failed, no_result, error);
    if (recorded) deliver_background_result(owner, attempt_id, *recorded);
    co_return;
  }
  std::optional<core::CancellationToken> token;
  if (auto control = owner.child_control(attempt_id)) token = control->cancellation;

  const auto executor = co_await asio::this_coro::executor;
  auto inner = async::spawn(executor, run_background_delegate_inner(std::move(tool_context), std::move(args),
                                                                     attempt_id, agent_id, registry, supervisor,
                                                                     std::move(parent_context)));
  // A child still running when the wait ends is dropped where it stands.
  AbortOnExit drop_inner(inner.abort_handle());

  const auto& timers = owner.options().timers;
  std::optional<async::Interval> lease_interval;
  if (owner.store()) {
    lease_interval.emplace(executor, owner.lease_heartbeat_period(), async::MissedTicks::delay, timers);
    co_await lease_interval->tick();  // due at once: the first heartbeat comes one period from here
  }
  std::optional<async::JoinHandle<DurableLeaseState>> heartbeat;
  std::optional<AbortOnExit> drop_heartbeat;
  // The grace period starts when the token fires and is counted once, across every wake-up.
  std::unique_ptr<async::DeadlineTimer> grace;

  Ending ending = Ending::finished;
  for (bool waiting = true; waiting;) {
    async::Branch* cancellation = nullptr;
    if (grace) {
      cancellation = grace.get();
    } else if (token) {
      cancellation = &token->branch();
    }
    const std::array<async::Branch*, 4> branches{&inner, cancellation,
                                                 lease_interval && !heartbeat ? &*lease_interval : nullptr,
                                                 heartbeat ? &*heartbeat : nullptr};
    const auto ready = co_await async::first_ready(branches);
    switch (ready.value_or(0)) {
      case 0:
        waiting = false;
        break;
      case 1:
        if (!grace) {
          grace = timers->timer_after(executor, owner.limits().cancellation_grace);
        } else {
          ending = Ending::deadline;
          waiting = false;
        }
        break;
      case 2: {
        co_await lease_interval->tick();
        heartbeat.emplace(async::spawn(executor, [supervisor, attempt_id]() {
          return supervisor->heartbeat_durable_with_retry(attempt_id);
        }));
        drop_heartbeat.emplace(heartbeat->abort_handle());
        break;
      }
      default: {
        auto renewed = co_await heartbeat->join();
        heartbeat.reset();
        drop_heartbeat.reset();
        const auto lease = renewed.value_or(DurableLeaseState::uncertain);
        if (lease == DurableLeaseState::uncertain) lease_interval->reset_after(owner.lease_retry_delay());
        if (lease == DurableLeaseState::terminal || lease == DurableLeaseState::lost) {
          ending = Ending::owner_lost;
          waiting = false;
        }
        break;
      }
    }
  }

  // The waiting is over: a child still running and a heartbeat in flight are dropped.
  if (!inner.is_finished()) inner.abort();
  if (heartbeat) heartbeat->abort();
  if (ending == Ending::owner_lost) {
    owner.abandon_after_owner_loss(attempt_id);
    co_return;
  }
  Outcome outcome;
  if (ending == Ending::deadline) {
    outcome.status = Status::cancelled;
    outcome.error = std::string(kCancellationDeadlineError);
  } else {
    auto joined = co_await inner.join();
    // A bug inside the child's routine goes on to the finalizer, which records it.
    if (!joined) throw std::runtime_error(joined.error().display());
    outcome = outcome_of(std::move(*joined), token);
  }
  owner.set_child_run_id(attempt_id, outcome.child_run_id);
  auto recorded = co_await owner.record_terminal_with_retry(attempt_id, outcome.status, outcome.result, outcome.error);
  if (!recorded) co_return;
  if (outcome.delta) owner.publish_committed_context_delta(attempt_id, std::move(*outcome.delta));
  deliver_background_result(owner, attempt_id, *recorded);
}

}  // namespace quorvantis::agent::subagent::registry
