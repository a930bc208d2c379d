#pragma once
// The parts of a step's tool phase that need nothing of the agent but a setting or two: whether the
// calls run one at a time, whether they fit the tool-call limit, and the terminal moves of the run
// state when the run waits or finishes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/usage/limits.hpp"

namespace quorvantis::runtime {

inline constexpr std::string_view kHitlControlFlowReason = "hitl_control_flow";

// True when the calls must run one at a time: forced by the agent, a tool with the legacy profile or
// with context capabilities (its context writes must not interleave), a tool marked sequential, or
// two calls of the same tool. A tool the registry lacks counts as legacy.
bool tool_calls_run_sequentially(bool force_sequential, const tools::ToolRegistry& registry,
                                 const std::vector<model::ToolCallPart>& calls);

// The tool-call limit: the calls naming a registered tool plus those used so far (saturating) must
// not exceed it.
std::expected<void, usage::UsageLimitError> check_tool_calls_limit(const std::optional<usage::UsageLimits>& limits,
                                                                   const tools::ToolRegistry& registry,
                                                                   const std::vector<model::ToolCallPart>& calls,
                                                                   std::uint64_t tool_calls_used);

struct SuspensionPoint {
  core::AgentExecutionNode node = core::AgentExecutionNode::tool_return;
  std::string reason;
};

// The run waits for a human or the host: status waiting, the context's history a copy of the run's.
SuspensionPoint await_external_phase(context::AgentRunState& state, context::AgentContext& context);
// The run completes with this output.
std::string finalize_phase(context::AgentRunState& state, std::string text, std::optional<base::Json> structured);

}  // namespace quorvantis::runtime
