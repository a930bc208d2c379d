#pragma once
// The frame of one run: what the run body prepares (the run state, the run span, the model run
// session, the capability order resolved once for the run) and the step loop's own state, owned by
// the run's one coroutine. Beside it the conventions every state of the loop follows: a push
// reaches the stream observers, the context's events are forwarded once each, an execution node is
// checkpointed and may suspend the run, and one routine fails or cancels a run for the loop's
// exits, the run body's teardown and the entry's guard.
//
// Internal to the run loop; applications use run_loop.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/runtime/agent.hpp"
#include "quorvantis/runtime/output/output_phase.hpp"
#include "quorvantis/runtime/phase_outcomes.hpp"
#include "quorvantis/runtime/request/request_phase.hpp"
#include "quorvantis/async/frame_pool.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/runtime/loop/stream_push.hpp"
#include "quorvantis/runtime/tool_calls/tool_step.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/tools/tool_dependency.hpp"

namespace quorvantis::runtime::run_loop {

// How a failed or cancelled run is reported. The loop's exit and the run body's teardown call the
// fail-or-cancel phase, forward the context's events and observe every push; the entry's guard,
// which finishes what a failed teardown left open, only publishes and pushes.
enum class ExitReporting : std::uint8_t { observed, unobserved };

// How one step ended when the run goes on, or the run's successful end.
struct StepEnd {
  enum class Kind : std::uint8_t { next_step, completed, waiting };
  Kind kind = Kind::next_step;
  std::string output;
};

class RunFrame {
 public:
  RunFrame(const Agent& agent, AgentContext& context, StreamRecords* records, AgentInput input);
  RunFrame(const RunFrame&) = delete;
  RunFrame& operator=(const RunFrame&) = delete;
  // A run abandoned while open has its toolsets closed, best effort, by a task of their own.
  ~RunFrame();

  // ---- Run body and step loop (run_body.cpp) ----

  // Prepares the run, awaits the step loop, closes the model session and tears a run down that
  // the loop left open.
  AgentTask<std::optional<std::string>> run_body();
  // The entry's guard: finishes a run that ended with an error but is still open.
  asio::awaitable<void> guard_open_run(const AgentError& error);
  // Marks the run as returned to its caller, so it is not taken for abandoned.
  void mark_returned() { returned_ = true; }

  // ---- Conventions (run_frame.cpp) ----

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
  // Appends to the run's history and hands the context the result. The context lets go of its share
  // first, so the history is not copied for the append.
  void append_to_history(model::ModelMessage message);
  // Publishes a context event of the kind whose payload is the run's id alone.
  void publish_run_event(std::string_view kind);
  // The last record's sequence, none without records.
  std::optional<std::uint64_t> stream_cursor() const;

  // ---- References and what the run body prepared ----
  const Agent& agent;
  AgentContext& context;
  // The caller's list; null for plain runs.
  StreamRecords* records;
  CapabilityOrder order;
  core::RunId run_id;
  core::ConversationId conversation_id;
  AgentRunState state;
  // How many of the context's pending events reached the stream.
  std::size_t emitted_event_count = 0;
  std::size_t history_start = 0;
  std::optional<ActiveSpan> run_span;
  std::unique_ptr<model::ModelRunSession> session;
  AgentInput input;

  // ---- Loop state, set at run start and step-loop entry; never reset per step ----
  base::SharedList<model::ContentPart> run_content_parts;
  std::string run_input_text;
  CompactPromptMemo compact_prompt;
  // Shared with the steps that offer every one of its tools, as their registry. Set at run start,
  // before any step reads it.
  std::shared_ptr<const tools::ToolRegistry> run_tools;
  // The tools that manage context, as the run's registry names them.
  std::vector<std::string> context_management_tools;
  std::string step_prompt;
  bool first_request = true;
  std::uint64_t output_retries = 0;
  std::uint64_t model_error_retries = 0;
  std::map<std::string, std::uint64_t> tool_retry_counts;
  // Declared after the run span: a frame released open drops the step span first.
  std::optional<ActiveSpan> step_span;
  core::AgentExecutionNode checkpoint_node_in_progress = core::AgentExecutionNode::run_start;
  std::optional<std::string> suspension_reason;
  // Whether the step's response came from a capability instead of the model.
  bool step_skipped = false;

 private:
  AgentTask<std::optional<std::string>> step_loop();
  AgentTask<void> run_start();
  // One step, from its top to where the run goes on or ends.
  AgentTask<StepEnd> step();
  // The step after node_start at prepare_model_request (run_turn.cpp).
  AgentTask<StepEnd> model_turn();
  // The model call of the step: its response, or none when a model error is retried as a new step.
  AgentTask<std::optional<model::ModelResponse>> call_model(std::optional<model::ModelSettings> settings);
  // Books a landed response's usage under the agent and publishes the usage snapshot.
  void book_usage(std::string model_id, const usage::Usage& booking);
  AgentTask<StepEnd> land_response(model::ModelResponse response);
  AgentTask<StepEnd> classify();
  // The registry of the tools the step offered.
  std::shared_ptr<const tools::ToolRegistry> step_tools() const;
  AgentTask<StepEnd> output_retry(std::string prompt);
  AgentTask<StepEnd> steering_guard(std::string prompt);
  AgentTask<StepEnd> validate_output(std::string candidate);
  AgentTask<StepEnd> complete(std::string text, std::optional<base::Json> structured);
  // The step's tool calls and what follows them (run_tool_calls.cpp).
  AgentTask<StepEnd> run_tool_calls(std::shared_ptr<const tools::ToolRegistry> registry,
                                    std::vector<model::ToolCallPart> calls, std::optional<FinalOutput> held_output);
  // Where the run goes once the step's tools ran: on, finished or waiting.
  AgentTask<StepEnd> tool_phase_outcome(std::optional<FinalOutput> held_output);

  // The stream observers' call on a copy of the newest record.
  AgentTask<void> observe_newest();
  // Sets the node in progress and appends its node_start record.
  void start_node(core::AgentExecutionNode node);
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
