#pragma once
// Contexts of delegated child agents: deriving one from its parent, merging a finished one back,
// and closing tool calls a stopped run left unanswered.

#include <cstddef>
#include <string_view>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/context_handle.hpp"

namespace quorvantis::context {

inline constexpr std::string_view kAgentNameKey = "agent_name";
inline constexpr std::string_view kParentRunIdKey = "parent_run_id";

// A child context and what its parent held when it was derived; absorbing the child merges only
// what the child changed since, so what the parent gained meanwhile is kept.
struct SubagentContext {
  AgentContext context;
  ContextBaseline baseline;
};

// The context in which the child agent `agent_id` (named `agent_name`) runs: a copy of the parent
// with its own identity, the child's earlier conversation, fresh per-exchange state, and the
// parent recorded in its metadata and registry. The child keeps the parent's clock. The parent is
// not changed.
SubagentContext subagent_context_with_agent_id(const AgentContext& parent, std::string_view agent_name,
                                               std::string_view agent_id);

// Merges what the child changed since `baseline` into the parent, keeps the child's conversation
// as its subagent history, adopts grandchild histories the parent does not know, and appends the
// events the child published.
void absorb_subagent_context(AgentContext& parent, const AgentContext& child, const ContextBaseline& baseline);
inline void absorb_subagent_context(AgentContext& parent, const SubagentContext& child) {
  absorb_subagent_context(parent, child.context, child.baseline);
}

// Answers every tool call of the history that has no tool return with an error return carrying
// `reason`, in one request appended to the history, stamped by the context's clock. Returns how
// many calls it closed.
std::size_t repair_dangling_tool_calls(AgentContext& context, std::string_view reason);

}  // namespace quorvantis::context
