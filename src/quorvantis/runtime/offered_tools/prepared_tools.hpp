#pragma once
// The check on what the capabilities' prepare_tools hooks hand back: they may drop, edit and
// reorder tools, but not add or rename one, return one twice, change a tool's kind, or drop an
// output tool.

#include <span>

#include "quorvantis/base/shared_list.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"

namespace quorvantis::runtime {

// The prepared definitions in the order of the given list, or a capability error naming the first
// fault.
std::expected<base::SharedList<model::ToolDefinition>, AgentError> validate_prepared_tools(
    std::span<const model::ToolDefinition> given, base::SharedList<model::ToolDefinition> prepared);

}  // namespace quorvantis::runtime
