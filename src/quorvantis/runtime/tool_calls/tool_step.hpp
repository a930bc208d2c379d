#pragma once
// The calls of one step's tool phase over what they need of the run: its conventions and the state
// they keep (conventions/run_conventions.hpp), lent by reference. Where the run goes after the calls
// is the loop's (loop/run_tool_calls.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/async/frame_pool.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/runtime/conventions/run_conventions.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/tool_calls/tool_execution.hpp"
#include "quorvantis/runtime/vocabulary/tool_call_duration.hpp"
#include "quorvantis/stream/stream_record.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::runtime::run_loop {

// What the nested calls of one outer call left behind, reset for every outer call.
struct NestedCalls {
  std::uint64_t limit = 0;
  std::uint64_t budget = 0;
  std::set<std::string> targets;
  std::uint64_t counter = 0;
  bool terminal = false;
  bool child_media = false;
  std::optional<base::JsonObject> media;
  std::optional<base::Json> terminal_result;
};

// The calls of a step prepared to run in parallel. Each is over 1 KiB: kept in the frame pool.
using PreparedCalls = std::vector<PreparedToolExecution, async::PooledAllocator<PreparedToolExecution>>;

// The spawned execution of a prepared call: its index and its result.
using ExecutedCall = std::pair<std::size_t, model::ToolReturnPart>;

class ToolStep {
 public:
  // What the calls use of the run is bound once per step: each stays one load away.
  ToolStep(RunConventions& run, std::map<std::string, std::uint64_t>& tool_retry_counts)
      : run(run),
        agent(run.agent),
        order(run.order),
        state(run.state),
        context(run.context),
        records(run.records != nullptr),
        step_span(run.step_span),
        tool_retry_counts(tool_retry_counts) {}
  ToolStep(const ToolStep&) = delete;
  ToolStep& operator=(const ToolStep&) = delete;

  // The step's calls, one after the other or all at once, each result then through the
  // after-result hooks, tool retries and the tool_return node.
  AgentTask<void> run_tool_calls(std::shared_ptr<const tools::ToolRegistry> registry,
                                 const std::vector<model::ToolCallPart>& calls);

 private:
  AgentTask<void> forward_sink(stream::AgentStreamSink& sink);
  AgentTask<void> forward_sinks(PreparedCalls& calls);
  AgentTask<void> sequential_call(std::shared_ptr<const tools::ToolRegistry> registry,
                                  const model::ToolCallPart& call);
  AgentTask<void> parallel_calls(std::shared_ptr<const tools::ToolRegistry> registry,
                                 const std::vector<model::ToolCallPart>& calls);
  // Serves one nested request of a running outer call; true when the outer call finished meanwhile
  // (the request then got its outer-completed answer).
  AgentTask<bool> serve_nested(std::shared_ptr<const tools::ToolRegistry> registry, PreparedToolExecution& outer,
                               NestedCalls& nested, tools::NestedToolRequest& request,
                               async::JoinHandle<ExecutedCall>& execution);
  // Stamps a finished call's result (nested leftovers, durations, the span's last event and status,
  // the call's context changes and the usage they carried).
  CallDuration stamp_result(PreparedToolExecution& prepared, model::ToolReturnPart& result, const NestedCalls& nested,
                            std::chrono::steady_clock::time_point finished);
  // The after-result hooks, tool retries, the tool_return event and node.
  AgentTask<void> handle_result(const tools::ToolRegistry& registry, const model::ToolCallPart& call,
                                model::ToolReturnPart result, CallDuration duration);

  // Every push, node and failure of the calls follows the run's conventions.
  RunConventions& run;
  const Agent& agent;
  const CapabilityOrder& order;
  AgentRunState& state;
  AgentContext& context;
  // Whether the run keeps stream records (a plain run keeps none).
  const bool records;
  std::optional<ActiveSpan>& step_span;
  std::map<std::string, std::uint64_t>& tool_retry_counts;
  // The tools offered to the model in this step's request: its calls may name no other.
  std::shared_ptr<const std::set<std::string>> offered_names;
  // Outer calls of the step admitted against the tool-call limit and not yet counted.
  std::uint64_t admitted_outer_calls = 0;
};

}  // namespace quorvantis::runtime::run_loop
