#pragma once
// The conventions every state of a run follows, and the state they keep: a push reaches the stream
// observers, the context's events are forwarded once each, an execution node is checkpointed and may
// suspend the run, the spans close with a failure's status, the run's toolsets are exited once, and
// one routine fails or cancels a run. The run's frame (loop/run_frame.hpp) owns them and the step's
// tool calls (tool_calls/tool_step.hpp) are lent them, both by plain reference.
//
// Internal to the run loop; applications use run_loop.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/runtime/conventions/stream_push.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/outcomes/phase_outcomes.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::runtime {

// Failed or cancelled: the step's returns kept for a resume, the context given the run's history
// and usage.
FailureReport fail_or_cancel_phase(AgentRunState& state, AgentContext& context, const AgentError& error);

}  // namespace quorvantis::runtime

namespace quorvantis::runtime::run_loop {

// How a failed or cancelled run is reported. The loop's exit and the run body's teardown call the
// fail-or-cancel phase, forward the context's events and observe every push; the entry's guard,
// which finishes what a failed teardown left open, only publishes and pushes.
enum class ExitReporting : std::uint8_t { observed, unobserved };

class RunConventions {
 public:
  RunConventions(const Agent& agent, AgentContext& context, StreamRecords* records)
      : agent(agent), context(context), records(records) {}
  RunConventions(const RunConventions&) = delete;
  RunConventions& operator=(const RunConventions&) = delete;
  // A run abandoned while open has its toolsets closed, best effort, by a task of their own.
  ~RunConventions();

  // Marks the run as returned to its caller, so it is not taken for abandoned.
  void mark_returned() { returned_ = true; }

  // A push is `emit` (appends the event as a record; nothing without a record list) followed by
  // `observe` (the stream observers see a copy of the newest record). They are two calls so that
  // no event is built inside an awaited expression.
  void emit(stream::AgentStreamEvent event) { push_stream_event(records, std::move(event)); }
  AgentTask<void> observe();
  // Whether a push reaches anyone: there is a record list and an observer (or an ordering fault
  // that observing reports).
  bool observed() const;
  // Whether a push reaches anyone once the list holds a record.
  bool pushes_observed() const;
  // Whether neither pushes nor checkpoints reach anyone: a node then awaits nothing.
  bool quiet() const;
  // Pushes records made elsewhere (a tool's own) one by one, each renumbered, then observed. All of
  // `taken` goes out unless an observer fails.
  AgentTask<void> forward_records(std::vector<stream::AgentStreamRecord>& taken);
  // Pushes every context event published and not yet forwarded, each as a custom record.
  AgentTask<void> forward_events();
  // Sets the node in progress and appends its node_start record.
  void start_node(core::AgentExecutionNode node);
  // node_start at `node` (also sets the node in progress).
  AgentTask<void> node_start(core::AgentExecutionNode node);
  // The rest of the node sequence after node_start: checkpoint, forwarding, the checkpoint
  // record, node_complete; or the suspension exit, whose error (execution_suspended) comes back.
  AgentTask<void> checkpoint_node();
  // node_start, then the rest.
  AgentTask<void> node(core::AgentExecutionNode node);
  // The same conventions done at once when no one can see them: true when done, false when the
  // caller is to await the form above. Most are done at once, and each spares a coroutine frame.
  bool forward_events_at_once();
  bool observe_at_once() const { return !observed(); }
  bool checkpoint_node_at_once();
  bool node_at_once(core::AgentExecutionNode node);
  // Closes the step span (when open) and then the run span with the status.
  void close_spans(std::string_view status);
  // Exits the run's toolsets unless this run already did (or began to).
  asio::awaitable<void> close_toolsets_once();
  // The same done at once when there is nothing to await (no toolset, or closed already): true
  // when done, false when the caller is to await the form above.
  bool close_toolsets_at_once();
  // Fails or cancels the run and returns the error the run ends with: the given one, or an
  // observer's error that replaced it.
  asio::awaitable<AgentError> fail_or_cancel(AgentError error, ExitReporting reporting = ExitReporting::observed);
  // The last record's sequence, none without records.
  std::optional<std::uint64_t> stream_cursor() const;

  const Agent& agent;
  AgentContext& context;
  // The caller's list; null for plain runs.
  StreamRecords* records;
  // Resolved once at run start: every hook caller and phase of the run takes this order.
  CapabilityOrder order;
  core::RunId run_id;
  AgentRunState state;
  // How many of the context's pending events reached the stream.
  std::size_t emitted_event_count = 0;
  std::optional<ActiveSpan> run_span;
  // Declared after the run span: a run released open drops the step span first.
  std::optional<ActiveSpan> step_span;
  core::AgentExecutionNode checkpoint_node_in_progress = core::AgentExecutionNode::run_start;
  std::optional<std::string> suspension_reason;

 private:
  // The stream observers' call on a copy of the newest record.
  AgentTask<void> observe_newest();
  // forward_events when no one observes pushes: each pending event appended as a record.
  void emit_pending_events();
  // checkpoint_node when quiet(): the checkpoint's span, the pending events and the node's records.
  void quiet_checkpoint();
  // checkpoint_node when someone observes pushes or checkpoints.
  AgentTask<void> observed_checkpoint_node();
  // The checkpoint of a node someone observes; sets the suspension reason from the answer.
  AgentTask<void> observed_checkpoint(core::AgentExecutionNode node);
  // The suspension exit for the reason the checkpoint gave; always ends with its error.
  AgentTask<void> suspend_at_reason();
  // The suspension exit at the node in progress.
  asio::awaitable<AgentError> suspend(std::string reason);

  bool toolsets_close_started_ = false;
  bool returned_ = false;
};

}  // namespace quorvantis::runtime::run_loop
