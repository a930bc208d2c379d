#pragma once
// The phases after a model response: the capabilities may rewrite it, its tool calls decide the
// step (finish with an output function's result, retry the output, a steering guard turn, or run
// the tools), and after the tools the run waits, continues or finishes.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/outcomes/phase_outcomes.hpp"

namespace quorvantis::runtime {

// The after-model-response hooks may rewrite the latest response; the rewritten one replaces it in
// the run state and the context's history follows. The response's tool calls, absent when it calls
// no tool.
AgentTask<std::optional<std::vector<model::ToolCallPart>>> after_model_response_phase(const CapabilityOrder& order,
                                                                                      AgentRunState& state,
                                                                                      AgentContext& context);

// What a response with tool calls makes of the step. `step_registry` holds the step's tools,
// `output_retries_used` the run's output retries so far.
AgentTask<ToolPhaseDecision> prepare_tools_phase(const Agent& agent, const CapabilityOrder& order,
                                                 AgentRunState& state, AgentContext& context,
                                                 std::vector<model::ToolCallPart> calls,
                                                 const tools::ToolRegistry& step_registry,
                                                 std::uint64_t output_retries_used);

// After the step's tools ran: wait for approvals or deferred results, continue with another model
// turn, or finish with the held-back output.
ExecuteToolsOutcome execute_tools_phase(AgentRunState& state, const AgentContext& context,
                                        std::optional<FinalOutput> held_output, const core::RunId& run_id,
                                        const core::ConversationId& conversation_id);
// Moves the pending tool returns (without the control-flow ones unless included), each followed by
// its media prompt, into the history as one request marked with `reason_key`, and empties the
// pending list.
void append_pending_tool_returns_request(AgentRunState& state, const core::RunId& run_id,
                                         const core::ConversationId& conversation_id, bool include_control_flow,
                                         std::string_view reason_key);

}  // namespace quorvantis::runtime
