#include "quorvantis/agent/subagent/tool_definitions.hpp"

#include "quorvantis/agent/subagent/registry.hpp"
#include "quorvantis/bundles/helpers.hpp"

namespace quorvantis::agent::subagent::registry {

namespace {

std::optional<model::ToolDefinition> offer_to_main_agent_only(const context::AgentContext& context,
                                                              model::ToolDefinition definition) {
  if (!is_main_agent_context(context)) return std::nullopt;
  return definition;
}

template <class Args>
std::shared_ptr<tools::TypedFunctionTool<Args>> delegation_typed_tool(std::string_view name,
                                                                      std::string_view description,
                                                                      DelegationToolHandler<Args> handler) {
  auto tool = tools::typed_tool<Args>(std::string(name), std::string(description), std::move(handler));
  bundles::finish_bundle_tool(*tool, delegation_tool_metadata(), false);
  return tool;
}

template <class Args>
tools::ToolPtr main_agent_delegation_tool(std::string_view name, std::string_view description,
                                          DelegationToolHandler<Args> handler) {
  auto tool = delegation_typed_tool<Args>(name, description, std::move(handler));
  tool->prepare_definition_ = offer_to_main_agent_only;
  return tool;
}

}  // namespace

base::JsonObject delegation_tool_metadata() {
  auto metadata = explicit_delegation_legacy_metadata();
  tools::extend_tool_metadata_string_list(metadata, "tags", {std::string(kDelegationTag)});
  return metadata;
}

base::JsonObject subagent_info_tool_metadata() { return dependency_metadata(bundles::default_tool_requirements()); }

bool is_main_agent_context(const context::AgentContext& context) {
  if (context.parent_run_id) return false;
  if (context.metadata.contains(context::kParentAgentIdKey)) return false;
  return context.agent_id.str() == core::AgentIdTag::kDefault;
}

tools::ToolPtr blocking_delegate_tool(std::string name, bool visible,
                                      DelegationToolHandler<BlockingDelegateArgs> handler) {
  auto tool = delegation_typed_tool<BlockingDelegateArgs>(name, kDelegateToolDescription, std::move(handler));
  if (!visible) {
    tool->prepare_definition_ = [](const context::AgentContext&, model::ToolDefinition) {
      return std::optional<model::ToolDefinition>();
    };
  }
  return tool;
}

tools::ToolPtr background_delegate_tool(std::string name, std::string description,
                                        DelegationToolHandler<DelegateArgs> handler) {
  return delegation_typed_tool<DelegateArgs>(name, description, std::move(handler));
}

tools::ToolPtr wait_subagent_tool(DelegationToolHandler<WaitSubagentArgs> handler) {
  return main_agent_delegation_tool<WaitSubagentArgs>(kWaitSubagentToolName, kWaitSubagentToolDescription,
                                                      std::move(handler));
}

tools::ToolPtr steer_subagent_tool(DelegationToolHandler<SteerSubagentArgs> handler) {
  return main_agent_delegation_tool<SteerSubagentArgs>(kSteerSubagentToolName, kSteerSubagentToolDescription,
                                                       std::move(handler));
}

tools::ToolPtr cancel_subagent_tool(DelegationToolHandler<CancelSubagentArgs> handler) {
  return main_agent_delegation_tool<CancelSubagentArgs>(kCancelSubagentToolName, kCancelSubagentToolDescription,
                                                        std::move(handler));
}

tools::ToolPtr subagent_info_tool(DelegationToolHandler<tools::EmptyToolArgs> handler) {
  return bundles::static_tool_with_metadata<tools::EmptyToolArgs>(
      std::string(kSubagentInfoToolName), std::string(kSubagentInfoToolDescription), subagent_info_tool_metadata(),
      std::move(handler));
}

}  // namespace quorvantis::agent::subagent::registry
