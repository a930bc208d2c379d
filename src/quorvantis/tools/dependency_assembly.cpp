#include "quorvantis/tools/dependency_assembly.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::tools {

struct LegacyContextBaseline {
  context::ContextBaseline shared;
  context::AgentToolState tool_state;
  base::JsonObject metadata;
  decltype(context::AgentContext::subagent_history) subagent_history;
  std::optional<std::string> handoff_message;
  std::vector<std::string> context_management_tools;
  std::vector<std::string> run_scoped_names;
  std::map<std::string, base::Json> run_values;

  explicit LegacyContextBaseline(const context::AgentContext& context)
      : shared(context::ContextBaseline::capture(context)),
        tool_state(context.tool_state),
        metadata(context.metadata),
        subagent_history(context.subagent_history),
        handoff_message(context.handoff_message),
        context_management_tools(context.runtime.context_management_tools),
        run_scoped_names(context.runtime.run_scoped_names),
        run_values(context.runtime.run_values) {}
};

namespace {

// The copy's value, when the call changed it.
template <class T>
void take_if_changed(T& target, const T& baseline, T& changed) {
  if (!(changed == baseline)) target = std::move(changed);
}

// Keys the call added, changed or removed; the others keep the target's values.
template <class Map>
void merge_keys(Map& target, const Map& baseline, const Map& changed) {
  for (const auto& [key, value] : changed) {
    const auto before = baseline.find(key);
    if (before == baseline.end() || !(before->second == value)) target.insert_or_assign(key, value);
  }
  for (const auto& entry : baseline) {
    if (!changed.contains(entry.first)) target.erase(entry.first);
  }
}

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
  ToolDependencyAssembly assembly{{}, std::nullopt, context::ContextMutationHandles::from_context(context), {}, nullptr};
  switch (requirements.profile) {
    case ToolDependencyProfile::legacy: {
      assembly.context_capability_names = requirements.context_capabilities;
      assembly.store = context::tool_dependency_store(context);
      assembly.context_handle.emplace(context);
      assembly.legacy_baseline = std::make_shared<const LegacyContextBaseline>(context);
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
  const auto requirements =
      read_metadata(tool, [](const base::JsonObject& metadata) { return tool_dependency_requirements(metadata); });
  const auto grant_name = tool.capability_grant_name();
  auto grant = context::tool_capability_grant(context, grant_name.value_or(""));
  for (auto& name : tool.framework_context_capabilities()) grant.context_capabilities.insert(std::move(name));
  return assemble_tool_dependencies_for_name(context, "", requirements, grant);
}

void ToolDependencyAssembly::apply_to(context::AgentContext& context) const {
  if (context_handle && legacy_baseline) {
    auto changed = context_handle->snapshot();
    const auto& before = *legacy_baseline;
    context::merge_context_changes(context, before.shared, changed);
    auto& tool_state = context.tool_state;
    take_if_changed(tool_state.shell_env, before.tool_state.shell_env, changed.tool_state.shell_env);
    merge_keys(tool_state.deferred_tool_metadata, before.tool_state.deferred_tool_metadata,
               changed.tool_state.deferred_tool_metadata);
    take_if_changed(tool_state.auto_load_files, before.tool_state.auto_load_files, changed.tool_state.auto_load_files);
    take_if_changed(tool_state.tool_search_loaded_tools, before.tool_state.tool_search_loaded_tools,
                    changed.tool_state.tool_search_loaded_tools);
    take_if_changed(tool_state.tool_search_loaded_namespaces, before.tool_state.tool_search_loaded_namespaces,
                    changed.tool_state.tool_search_loaded_namespaces);
    take_if_changed(tool_state.named_marks, before.tool_state.named_marks, changed.tool_state.named_marks);
    merge_keys(context.metadata, before.metadata, changed.metadata);
    merge_keys(context.subagent_history, before.subagent_history, changed.subagent_history);
    take_if_changed(context.handoff_message, before.handoff_message, changed.handoff_message);
    take_if_changed(context.runtime.context_management_tools, before.context_management_tools,
                    changed.runtime.context_management_tools);
    take_if_changed(context.runtime.run_scoped_names, before.run_scoped_names, changed.runtime.run_scoped_names);
    merge_keys(context.runtime.run_values, before.run_values, changed.runtime.run_values);
  }
  mutation_handles.apply_to(context, context_capability_names);
}

}  // namespace quorvantis::tools
