#pragma once
// The check on what the capabilities' prepare_tools hooks hand back: they may drop, edit and
// reorder tools, but not add or rename one, return one twice, change a tool's kind, or drop an
// output tool.

#include <vector>

#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/runtime/agent_error.hpp"

namespace quorvantis::runtime {

// The prepared definitions in the order of the given list, or a capability error naming the first
// fault.
std::expected<std::vector<model::ToolDefinition>, AgentError> validate_prepared_tools(
    const std::vector<model::ToolDefinition>& given, std::vector<model::ToolDefinition> prepared);

}  // namespace quorvantis::runtime
