#include "quorvantis/providers/openai_responses/tools.hpp"

#include "quorvantis/providers/schema.hpp"

namespace quorvantis::providers::openai_responses {

base::Json function_response_tool_def(const model::ToolDefinition& tool) {
  base::Json def = {{"type", "function"}, {"name", tool.name}};
  insert_nonempty_description(def, tool.description);
  def["parameters"] = provider_tool_schema_without_meta(tool.parameters);
  // Always written: the provider reads a missing "strict" as true and then refuses every schema that
  // is not strict-compatible.
  def["strict"] = tool.strict.value_or(false);
  return def;
}

base::Json native_response_tool_def(const model::NativeToolDefinition& tool) {
  base::Json def = {{"type", tool.tool_type}};
  for (const auto& [key, value] : tool.config) def[key] = value;
  return def;
}

base::Json response_tool_defs(const std::vector<model::ToolDefinition>& tools,
                              const std::vector<model::NativeToolDefinition>& native_tools) {
  auto defs = base::Json::array();
  for (const auto& tool : tools) defs.push_back(function_response_tool_def(tool));
  for (const auto& tool : native_tools) defs.push_back(native_response_tool_def(tool));
  return defs;
}

}  // namespace quorvantis::providers::openai_responses
