#include "quorvantis/runtime/conventions/run_conventions.hpp"

#include "quorvantis/async/task.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/runtime/offered_tools/run_toolsets.hpp"
#include "quorvantis/runtime/vocabulary/tool_returns.hpp"

namespace quorvantis::runtime {

FailureReport fail_or_cancel_phase(AgentRunState& state, AgentContext& context, const AgentError& error) {
  const bool cancelled = error.kind() == AgentError::Kind::cancelled;
  state.status = cancelled ? core::RunLifecycle::cancelled : core::RunLifecycle::failed;
  preserve_pending_tool_returns_for_resume(state);
  context.message_history = state.message_history;
  context.usage = state.usage;
  FailureReport report{std::nullopt, error.public_message()};
  if (!cancelled) report.kind = std::string(agent_error_kind(error));
  return report;
}

}  // namespace quorvantis::runtime

namespace quorvantis::runtime::run_loop {

RunConventions::~RunConventions() {
  if (returned_ || toolsets_close_started_ || context.runtime.run_toolsets_closed || agent.toolsets.empty()) return;
  // Abandoned while open: nothing awaits this run any more, so its toolsets (servers, processes)
  // are exited by a task of their own over a copy of the context. Best effort, and only once.
  context.runtime.run_toolsets_closed = true;
  async::spawn([toolsets = agent.toolsets, copy = context]() mutable -> asio::awaitable<void> {
    co_await close_toolsets(toolsets, copy);
  });
}

std::optional<std::uint64_t> RunConventions::stream_cursor() const {
  if (!records || records->empty()) return std::nullopt;
  return records->back().sequence;
}

bool RunConventions::pushes_observed() const {
  return records && !(order.stream_observers && order.stream_observers->empty());
}

bool RunConventions::observed() const { return pushes_observed() && !records->empty(); }

bool RunConventions::quiet() const { return !pushes_observed() && !agent.checkpoint_observed(order); }

AgentTask<void> RunConventions::observe() {
  // Most pushes reach no one. This frame stays small enough for the executor's frame recycling;
  // the record's copy lives in the call that needs it.
  if (!observed()) co_return AgentResult<void>{};
  auto observed = co_await observe_newest();
  co_return observed;
}

AgentTask<void> RunConventions::observe_newest() {
  const stream::AgentStreamRecord copy = records->back();
  auto observed = co_await agent.call_stream_observers(order, state, context, copy);
  co_return observed;
}

AgentTask<void> RunConventions::forward_records(std::vector<stream::AgentStreamRecord>& taken) {
  for (auto& record : taken) {
    push_stream_record(records, std::move(record));
    if (auto observed = co_await observe(); !observed) co_return observed;
  }
  co_return AgentResult<void>{};
}

void RunConventions::emit_pending_events() {
  const std::size_t pending = context.events.events.size();
  // A plain run keeps no records: its events are not copied into ones dropped at once.
  if (!records) {
    emitted_event_count = pending;
    return;
  }
  for (; emitted_event_count < pending; ++emitted_event_count) {
    emit(stream::CustomEvent{context.events.events[emitted_event_count]});
  }
}

bool RunConventions::forward_events_at_once() {
  if (pushes_observed()) return false;
  emit_pending_events();
  return true;
}

AgentTask<void> RunConventions::forward_events() {
  if (forward_events_at_once()) co_return AgentResult<void>{};
  const std::size_t pending = context.events.events.size();
  while (emitted_event_count < pending) {
    emit(stream::CustomEvent{context.events.events[emitted_event_count]});
    auto observed = co_await observe();
    if (!observed) co_return observed;
    ++emitted_event_count;
  }
  co_return AgentResult<void>{};
}

void RunConventions::start_node(core::AgentExecutionNode node) {
  checkpoint_node_in_progress = node;
  emit(stream::NodeStartEvent{node, state.run_step, state.status});
}

AgentTask<void> RunConventions::node_start(core::AgentExecutionNode node) {
  start_node(node);
  if (!observed()) co_return AgentResult<void>{};
  auto observed = co_await observe_newest();
  co_return observed;
}

AgentTask<void> RunConventions::observed_checkpoint(core::AgentExecutionNode node) {
  const auto cursor = stream_cursor();
  auto answer = co_await agent.checkpoint(order, state, context, cursor, node);
  if (!answer) co_return base::forward_error(std::move(answer));
  suspension_reason = std::move(answer->suspension_reason);
  co_return AgentResult<void>{};
}

void RunConventions::quiet_checkpoint() {
  const auto node = checkpoint_node_in_progress;
  agent.unobserved_checkpoint(context, node);
  suspension_reason.reset();
  emit_pending_events();
  emit(stream::CheckpointEvent{node, state.run_step});
  emit(stream::NodeCompleteEvent{node, state.run_step, state.status});
}

bool RunConventions::checkpoint_node_at_once() {
  // A run passes several nodes a step and mostly no one watches: that path awaits nothing.
  if (!quiet()) return false;
  quiet_checkpoint();
  return true;
}

AgentTask<void> RunConventions::checkpoint_node() {
  if (checkpoint_node_at_once()) co_return AgentResult<void>{};
  auto done = co_await observed_checkpoint_node();
  co_return done;
}

AgentTask<void> RunConventions::observed_checkpoint_node() {
  // One result reused for every await.
  const auto node = checkpoint_node_in_progress;
  AgentResult<void> done;
  if (agent.checkpoint_observed(order)) {
    done = co_await observed_checkpoint(node);
  } else {
    agent.unobserved_checkpoint(context, node);
    suspension_reason.reset();
  }
  if (done) done = co_await forward_events();
  if (!done) co_return done;
  emit(stream::CheckpointEvent{node, state.run_step});
  done = co_await observe();
  if (!done) co_return done;
  if (suspension_reason) {
    done = co_await suspend_at_reason();
    co_return done;
  }
  emit(stream::NodeCompleteEvent{node, state.run_step, state.status});
  done = co_await observe();
  co_return done;
}

AgentTask<void> RunConventions::suspend_at_reason() {
  std::string reason = *suspension_reason;
  auto suspended = co_await suspend(std::move(reason));
  co_return std::unexpected(std::move(suspended));
}

bool RunConventions::node_at_once(core::AgentExecutionNode node) {
  if (!quiet()) return false;
  start_node(node);
  quiet_checkpoint();
  return true;
}

AgentTask<void> RunConventions::node(core::AgentExecutionNode node) {
  if (node_at_once(node)) co_return AgentResult<void>{};
  if (auto started = co_await node_start(node); !started) co_return started;
  auto checkpointed = co_await checkpoint_node();
  co_return checkpointed;
}

asio::awaitable<AgentError> RunConventions::suspend(std::string reason) {
  const auto node = checkpoint_node_in_progress;
  // The spans stay open: they close with their drop status when the frame is released.
  emit(stream::SuspendedEvent{node, reason});
  if (auto observed = co_await observe(); !observed) co_return std::move(observed.error());
  emit(stream::NodeCompleteEvent{node, state.run_step, state.status});
  if (auto observed = co_await observe(); !observed) co_return std::move(observed.error());
  co_await close_toolsets_once();
  if (auto forwarded = co_await forward_events(); !forwarded) co_return std::move(forwarded.error());
  context.finish_run();
  co_return AgentError::execution_suspended(node, std::move(reason));
}

void RunConventions::close_spans(std::string_view status) {
  if (step_span) step_span->close(SpanStatus::failed(std::string(status)));
  if (run_span) run_span->close(SpanStatus::failed(std::string(status)));
}

bool RunConventions::close_toolsets_at_once() {
  if (context.runtime.run_toolsets_closed || toolsets_close_started_) return true;
  if (!agent.toolsets.empty()) return false;
  toolsets_close_started_ = true;
  context.runtime.run_toolsets_closed = true;
  return true;
}

asio::awaitable<void> RunConventions::close_toolsets_once() {
  if (close_toolsets_at_once()) co_return;
  toolsets_close_started_ = true;
  co_await close_run_toolsets(agent, context);
  context.runtime.run_toolsets_closed = true;
}

asio::awaitable<AgentError> RunConventions::fail_or_cancel(AgentError error, ExitReporting reporting) {
  const bool observed = reporting == ExitReporting::observed;
  const bool cancelled = error.kind() == AgentError::Kind::cancelled;
  FailureReport report{std::nullopt, agent_error_public_message(error)};
  if (observed) {
    report = fail_or_cancel_phase(state, context, error);
  } else if (!cancelled) {
    report.kind = std::string(agent_error_kind(error));
  }
  // The guard reports under the context's run id, which is this run's unless something replaced it.
  const std::string id =
      observed ? run_id.str() : (context.run_id ? context.run_id->str() : core::RunId::generate().str());

  co_await close_toolsets_once();
  if (observed) {
    // Before the run is finished an observer's failure is the run's error, still to be reported.
    if (auto forwarded = co_await forward_events(); !forwarded) co_return std::move(forwarded.error());
  }
  context.finish_run();

  stream::AgentStreamEvent terminal;
  if (cancelled) {
    context.publish_event(core::AgentEvent(std::string(kRunCancelledEvent), {{"run_id", id}, {"reason", report.message}}));
    terminal = stream::RunCancelledEvent{id, report.message};
  } else {
    context.publish_event(core::AgentEvent(std::string(kRunFailedEvent),
                                           {{"run_id", id}, {"error_kind", *report.kind}, {"message", report.message}}));
    terminal = stream::RunFailedEvent{id, *report.kind, report.message};
  }
  if (!observed) {
    push_stream_event(records, std::move(terminal));
    co_return error;
  }
  // From here an observer's failure replaces the run's error; the published events keep its kind.
  if (auto forwarded = co_await forward_events(); !forwarded) co_return std::move(forwarded.error());
  emit(std::move(terminal));
  if (auto observed = co_await observe(); !observed) co_return std::move(observed.error());
  co_return error;
}

}  // namespace quorvantis::runtime::run_loop
