#include "quorvantis/context/tool_dependencies.hpp"

#include "quorvantis/context/agent_context.hpp"

namespace quorvantis::context {

namespace {

// Everything but the raw dependencies, which only the legacy and filtered stores carry.
void insert_snapshots(DependencyStore& store, const AgentContext& context,
                      const std::set<std::string>& host_capability_names,
                      bool include_shell_environment) {
  store.insert(HostCapabilities(context.dependencies.subset(host_capability_names)));
  store.insert(filtered_tool_runtime_snapshot(context));
  if (include_shell_environment) store.insert(ShellEnvironmentSnapshot{context.tool_state.shell_env});
}

}  // namespace

void grant_tool_capabilities(AgentContext& context, std::string tool_name, ToolCapabilityGrant grant) {
  context.runtime.tool_capability_grants.insert_or_assign(std::move(tool_name), std::move(grant));
}

ToolCapabilityGrant tool_capability_grant(const AgentContext& context, std::string_view tool_name) {
  const auto& grants = context.runtime.tool_capability_grants;
  auto found = grants.find(std::string(tool_name));
  return found == grants.end() ? ToolCapabilityGrant{} : found->second;
}

HostCapabilities host_capabilities(const AgentContext& context) {
  return HostCapabilities(context.dependencies);
}

ToolRuntimeSnapshot tool_runtime_snapshot(const AgentContext& context) {
  return ToolRuntimeSnapshot{context.model_config, context.tool_config, context.tool_state.shell_env};
}

ToolRuntimeSnapshot filtered_tool_runtime_snapshot(const AgentContext& context) {
  return ToolRuntimeSnapshot{context.model_config, context.tool_config, {}};
}

DependencyStore tool_dependency_store(const AgentContext& context) {
  DependencyStore store = context.dependencies;
  store.insert(host_capabilities(context));
  store.insert(tool_runtime_snapshot(context));
  return store;
}

DependencyStore filtered_tool_dependency_store(const AgentContext& context,
                                               const std::set<std::string>& host_capability_names,
                                               bool include_shell_environment) {
  DependencyStore store = context.dependencies;
  insert_snapshots(store, context, host_capability_names, include_shell_environment);
  return store;
}

DependencyStore strict_tool_dependency_store(const AgentContext& context,
                                             const std::set<std::string>& host_capability_names,
                                             bool include_shell_environment) {
  DependencyStore store;
  insert_snapshots(store, context, host_capability_names, include_shell_environment);
  return store;
}

}  // namespace quorvantis::context
