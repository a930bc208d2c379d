#include "quorvantis/runtime/tool_calls/tools_outcome.hpp"

#include "quorvantis/base/time.hpp"
#include "quorvantis/runtime/request/steering.hpp"
#include "quorvantis/runtime/tool_calls/tool_phases.hpp"
#include "quorvantis/runtime/tool_calls/tool_returns.hpp"

namespace quorvantis::runtime {

bool should_execute_tool_calls_sequentially(const Agent& agent, const tools::ToolRegistry& registry,
                                            const std::vector<model::ToolCallPart>& calls) {
  return tool_calls_run_sequentially(agent.sequential_tool_calls, registry, calls);
}

void append_pending_tool_returns_request(AgentRunState& state, const core::RunId& run_id,
                                         const core::ConversationId& conversation_id, bool include_control_flow,
                                         std::string_view reason_key) {
  model::ModelRequest request;
  for (auto& part : state.pending_tool_returns) {
    if (!include_control_flow && tool_return_control_flow(part)) continue;
    auto media = tool_return_media_prompt(part);
    request.parts.emplace_back(std::move(part));
    if (media) request.parts.emplace_back(std::move(*media));
  }
  state.pending_tool_returns.clear();
  if (request.parts.empty()) return;
  request.run_id = run_id;
  request.conversation_id = conversation_id;
  request.timestamp = base::system_clock()->now();
  request.metadata.insert_or_assign(std::string(reason_key), true);
  state.message_history.emplace_back(std::move(request));
}

ExecuteToolsOutcome execute_tools_phase(AgentRunState& state, const AgentContext& context,
                                        std::optional<FinalOutput> held_output, const core::RunId& run_id,
                                        const core::ConversationId& conversation_id) {
  using Outcome = ExecuteToolsOutcome;
  if (!state.pending_approval_tool_returns.empty() || !state.deferred_tool_returns.empty()) {
    append_pending_tool_returns_request(state, run_id, conversation_id, false, kWaitingToolReturnsKey);
    return Outcome{Outcome::Wait{}};
  }
  if (!held_output) return Outcome{Outcome::Continue{}};
  append_pending_tool_returns_request(state, run_id, conversation_id, true, kFinalOutputToolReturnsKey);
  if (auto guard = pending_steering_guard_message(context)) return Outcome{Outcome::Continue{std::move(*guard)}};
  return Outcome{Outcome::Finish{std::move(*held_output)}};
}

}  // namespace quorvantis::runtime
