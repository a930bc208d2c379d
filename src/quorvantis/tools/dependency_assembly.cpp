#include "quorvantis/tools/dependency_assembly.hpp"

#include <algorithm>
#include <iterator>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::tools {

namespace {

std::set<std::string> intersect(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace

ToolDependencyAssembly assemble_tool_dependencies_for_name(const context::AgentContext& context,
                                                           std::string_view grant_name,
                                                           const ToolDependencyRequirements& requirements,
                                                           const context::ToolCapabilityGrant& grant) {
  const auto effective_grant = grant_name.empty() ? grant : context::tool_capability_grant(context, grant_name);
  ToolDependencyAssembly assembly{{}, std::nullopt, context::ContextMutationHandles::from_context(context), {}};
  switch (requirements.profile) {
    case ToolDependencyProfile::legacy: {
      assembly.context_capability_names = requirements.context_capabilities;
      assembly.store = context::tool_dependency_store(context);
      assembly.context_handle.emplace(context);
      assembly.store.insert(*assembly.context_handle);
      break;
    }
    case ToolDependencyProfile::filtered:
      assembly.context_capability_names = requirements.context_capabilities;
      assembly.store = context::filtered_tool_dependency_store(context, requirements.host_capabilities,
                                                               requirements.shell_environment);
      break;
    case ToolDependencyProfile::strict:
      assembly.context_capability_names = intersect(requirements.context_capabilities, effective_grant.context_capabilities);
      assembly.store = context::strict_tool_dependency_store(
          context, intersect(requirements.host_capabilities, effective_grant.host_capabilities),
          requirements.shell_environment && effective_grant.shell_environment);
      break;
  }
  assembly.mutation_handles.insert_grants(assembly.store, assembly.context_capability_names);
  return assembly;
}

ToolDependencyAssembly assemble_tool_dependencies(const context::AgentContext& context, const Tool& tool) {
  const auto requirements = tool_dependency_requirements(tool.metadata());
  const auto grant_name = tool.capability_grant_name();
  auto grant = context::tool_capability_grant(context, grant_name.value_or(""));
  for (auto& name : tool.framework_context_capabilities()) grant.context_capabilities.insert(std::move(name));
  return assemble_tool_dependencies_for_name(context, "", requirements, grant);
}

void ToolDependencyAssembly::apply_to(context::AgentContext& context) const {
  if (context_handle) {
    auto changed = context_handle->snapshot();
    context.usage = changed.usage;
    context.notes = std::move(changed.notes);
    context.state = std::move(changed.state);
    context.tool_state = std::move(changed.tool_state);
    context.events = std::move(changed.events);
    context.message_bus = std::move(changed.message_bus);
    context.metadata = std::move(changed.metadata);
    context.agent_registry = std::move(changed.agent_registry);
    context.subagent_history = std::move(changed.subagent_history);
    context.handoff_message = std::move(changed.handoff_message);
    context.runtime.context_management_tools = std::move(changed.runtime.context_management_tools);
    context.runtime.run_scoped_names = std::move(changed.runtime.run_scoped_names);
    context.runtime.run_values = std::move(changed.runtime.run_values);
  }
  mutation_handles.apply_to(context, context_capability_names);
}

}  // namespace quorvantis::tools
