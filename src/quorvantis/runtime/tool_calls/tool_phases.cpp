#include "quorvantis/runtime/tool_calls/tool_phases.hpp"

#include <set>

#include "quorvantis/base/saturating.hpp"

namespace quorvantis::runtime {

bool tool_calls_run_sequentially(bool force_sequential, const tools::ToolRegistry& registry,
                                 const std::vector<model::ToolCallPart>& calls) {
  if (force_sequential) return true;
  std::set<std::string_view> names;
  for (const auto& call : calls) {
    // A tool the registry lacks has no declaration, so it counts as legacy.
    const auto requirements = registry.dependency_requirements_for(call.name);
    if (requirements.profile == tools::ToolDependencyProfile::legacy || !requirements.context_capabilities.empty()) {
      return true;
    }
    if (registry.sequential_for(call.name)) return true;
    if (!names.insert(call.name).second) return true;
  }
  return false;
}

std::expected<void, usage::UsageLimitError> check_tool_calls_limit(const std::optional<usage::UsageLimits>& limits,
                                                                   const tools::ToolRegistry& registry,
                                                                   const std::vector<model::ToolCallPart>& calls,
                                                                   std::uint64_t tool_calls_used) {
  if (!limits || !limits->tool_calls_limit) return {};
  std::uint64_t registered = 0;
  for (const auto& call : calls) {
    if (registry.get(call.name)) ++registered;
  }
  const std::uint64_t total = base::saturating_add(registered, tool_calls_used);
  if (total > *limits->tool_calls_limit) {
    return std::unexpected(usage::UsageLimitError::tool_calls_limit_exceeded(*limits->tool_calls_limit, total));
  }
  return {};
}

SuspensionPoint await_external_phase(context::AgentRunState& state, context::AgentContext& context) {
  state.status = core::RunLifecycle::waiting;
  context.message_history = state.message_history;
  return {core::AgentExecutionNode::tool_return, std::string(kHitlControlFlowReason)};
}

std::string finalize_phase(context::AgentRunState& state, std::string text, std::optional<base::Json> structured) {
  state.output = text;
  state.structured_output = std::move(structured);
  state.status = core::RunLifecycle::completed;
  return text;
}

}  // namespace quorvantis::runtime
