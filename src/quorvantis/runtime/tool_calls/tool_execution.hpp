#pragma once
// One tool call made ready to run: its tool context, dependency store, span and stream sink, after
// the before-tool-execution hooks had their say. The run executes it through the step's registry
// and writes its context changes back afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/stream/stream_record.hpp"
#include "quorvantis/tools/dependency_assembly.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::runtime {

inline constexpr std::string_view kToolSpanName = "gen_ai.execute_tool";
inline constexpr std::string_view kToolSpanDropStatus = "tool_execution_dropped";
inline constexpr std::string_view kToolCallEventName = "quorvantis.tool.call";

struct PreparedToolExecution {
  model::ToolCallPart call;
  tools::ToolContext tool_context;
  // Made after the hooks; applied to the agent context when the call has returned.
  tools::ToolDependencyAssembly assembly;
  // Also in the call's dependency store, when the run records a stream.
  std::shared_ptr<stream::AgentStreamSink> stream_sink;
  ActiveSpan span;
  std::chrono::steady_clock::time_point started;
  std::size_t index = 0;
};

// Prepares one call of the step. `retries_used` holds the run's retries per tool name.
AgentTask<PreparedToolExecution> prepare_tool_execution(const Agent& agent, const CapabilityOrder& order,
                                                        AgentRunState& state,
                                                        AgentContext& context, const tools::ToolRegistry& registry,
                                                        const model::ToolCallPart& call,
                                                        const core::TraceContext& parent,
                                                        const std::map<std::string, std::uint64_t>& retries_used,
                                                        bool has_stream, std::size_t index);

// Runs a prepared call through the registry. A call the model named although the step's request
// did not offer that tool is refused with the not-found return, so a tool withheld from the model
// (unavailable, or removed by a capability) never runs on its word; no names given refuses none.
// The call is read, not taken: the caller keeps it (and the registry and names) while this runs; the
// context is used up, and kept by the caller too. `bound` as for `ToolRegistry::run_call`.
asio::awaitable<model::ToolReturnPart> run_offered_call(const tools::ToolRegistry& registry,
                                                        const model::ToolCallPart& call,
                                                        tools::ToolContext& tool_context,
                                                        const std::set<std::string>* offered_names,
                                                        async::CallCancellation* bound = nullptr);

// The same for a call handed over, with its index beside its return. Spawned with `bound`, the
// call's task carries the race against the context's cancellation token.
asio::awaitable<std::pair<std::size_t, model::ToolReturnPart>> execute_prepared_tool_call(
    std::shared_ptr<const tools::ToolRegistry> registry, model::ToolCallPart call, tools::ToolContext tool_context,
    std::size_t index, std::shared_ptr<const std::set<std::string>> offered_names,
    std::shared_ptr<async::CallCancellation> bound = nullptr);

}  // namespace quorvantis::runtime
