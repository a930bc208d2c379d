#pragma once
// Tool descriptors of the OpenAI Responses format.

#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/tool_definition.hpp"

namespace quorvantis::providers::openai_responses {

// {"type": "function", "name", "description" unless blank, "parameters" without its "$schema"
// keywords, "strict": the definition's, false when unset}.
base::Json function_response_tool_def(const model::ToolDefinition& tool);

// {"type": the tool type} with the config's members copied over it (a "type" in the config wins).
base::Json native_response_tool_def(const model::NativeToolDefinition& tool);

// Function tools first, then native tools, each in order.
base::Json response_tool_defs(const std::vector<model::ToolDefinition>& tools,
                              const std::vector<model::NativeToolDefinition>& native_tools);

}  // namespace quorvantis::providers::openai_responses
