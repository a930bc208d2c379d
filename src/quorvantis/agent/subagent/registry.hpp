#pragma once
// The small JSON builders the delegation code shares: the prompt preview, the subagent stack kept
// in a context's metadata, the base metadata of the lifecycle events, the diagnostic of a failed
// tool inheritance, a subagent's availability in the `subagent_info` listing, and the dependency
// metadata of the delegation tools.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/task.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/tools/tool_dependency.hpp"

namespace quorvantis::agent::subagent::registry {

// The chain of active delegations, outermost first: a JSON array of subagent names.
inline constexpr std::string_view kSubagentStackKey = "quorvantis.subagent_stack";
// In characters, for prompts and results.
inline constexpr std::size_t kPreviewLimit = 240;

// The text with every run of Unicode white space made one space and the ends trimmed; beyond
// `limit` scalar values, its first `limit` - 1 followed by "…".
std::string compact_preview(std::string_view text, std::size_t limit);

// Appends the name to the context's subagent stack; a stack that is not an array starts afresh and
// items that are not strings are dropped.
void push_subagent_stack(context::AgentContext& context, std::string_view subagent_name);

// The task's metadata when it is an object, with "agent_id" set to a non-blank `agent_id`
// (untrimmed) and "prompt_preview".
base::Json subagent_base_metadata(const SubagentTask& task, std::optional<std::string_view> agent_id);

// {"error", "error_kind", "tool_name", "message"} of a failed tool inheritance.
base::Json tool_inheritance_diagnostic(const SubagentToolInheritanceError& error);

// Adds "available", "inherited_tools" (when the tools resolve) and "diagnostics" to an object entry;
// any other entry is left alone.
void attach_subagent_availability(base::Json& entry, const SubagentConfig& config,
                                  const tools::ToolRegistry& parent_tools);

// {"quorvantis_tool_dependencies": the requirements}.
base::JsonObject dependency_metadata(const tools::ToolDependencyRequirements& requirements);
// The delegation tools' declaration: the legacy profile with nothing required, which makes a step
// that calls one of them run its tool calls one at a time.
base::JsonObject explicit_delegation_legacy_metadata();

}  // namespace quorvantis::agent::subagent::registry
