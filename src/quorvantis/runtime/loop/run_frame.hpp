#pragma once
// The frame of one run: what the run body prepares (the model run session, the run's input) and the
// step loop's own state, owned by the run's one coroutine, over the run's conventions and the state
// they keep (conventions/run_conventions.hpp: the capability order resolved once for the run, the
// run state, the run and step spans), which the step's tool calls are lent.
//
// Internal to the run loop; applications use run_loop.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvantis/async/frame_pool.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/runtime/conventions/run_conventions.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/outcomes/phase_outcomes.hpp"
#include "quorvantis/runtime/output/output_phase.hpp"
#include "quorvantis/runtime/request/request_phase.hpp"
#include "quorvantis/runtime/tool_calls/tool_step.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/tools/tool_dependency.hpp"

namespace quorvantis::runtime::run_loop {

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

  // ---- Run body and step loop (run_body.cpp) ----

  // Prepares the run, awaits the step loop, closes the model session and tears a run down that
  // the loop left open.
  AgentTask<std::optional<std::string>> run_body();
  // The entry's guard: finishes a run that ended with an error but is still open.
  asio::awaitable<void> guard_open_run(const AgentError& error);

  // ---- The frame's own moves (run_frame.cpp) ----

  // Appends to the run's history and hands the context the result. The context lets go of its share
  // first, so the history is not copied for the append.
  void append_to_history(model::ModelMessage message);
  // Publishes a context event of the kind whose payload is the run's id alone.
  void publish_run_event(std::string_view kind);

  // ---- References and what the run body prepared ----
  const Agent& agent;
  AgentContext& context;
  // The caller's list; null for plain runs.
  StreamRecords* records;
  // The run's state (order, id, run state, spans) and the conventions every state of the loop
  // follows; the step's tool calls are lent it.
  RunConventions run;
  core::ConversationId conversation_id;
  std::size_t history_start = 0;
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
};

}  // namespace quorvantis::runtime::run_loop
