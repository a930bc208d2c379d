#pragma once
// What follows a step's tool calls once they ran: whether they were to run one at a time, and
// whether the run waits, continues or finishes with the output held back for them.

#include <optional>
#include <string_view>
#include <vector>

#include "quorvantis/runtime/phase_outcomes.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::runtime {

bool should_execute_tool_calls_sequentially(const Agent& agent, const tools::ToolRegistry& registry,
                                            const std::vector<model::ToolCallPart>& calls);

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
