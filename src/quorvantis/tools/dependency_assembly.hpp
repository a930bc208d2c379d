#pragma once
// The dependency store one tool call receives, built from the agent context by the tool's declared
// profile and the capabilities granted to it, and the write-back of what the tool changed through
// the context handles it was given.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/context/dependency_store.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/tools/tool_dependency.hpp"

namespace quorvantis::tools {

// What the legacy copy of the context held when it was handed out, so that only the call's own
// changes are written back.
struct LegacyContextBaseline;

struct ToolDependencyAssembly {
  context::DependencyStore store;
  // The legacy profile's shared handle on a copy of the agent context.
  std::optional<context::AgentContextHandle> context_handle;
  context::ContextMutationHandles mutation_handles;
  std::set<std::string> context_capability_names;
  std::shared_ptr<const LegacyContextBaseline> legacy_baseline;

  // Applies what a legacy tool changed in its copy of the context since the copy was made (usage
  // added, notes, tasks, state, bus traffic, registry entries and events added or changed; the other
  // shared members when it changed them), so work done meanwhile on the context, by nested calls
  // among others, is kept. Then applies the granted mutation handles.
  void apply_to(context::AgentContext& context) const;
};

// `grant` is used only when `grant_name` is empty; otherwise the context's grant under that name.
ToolDependencyAssembly assemble_tool_dependencies_for_name(const context::AgentContext& context,
                                                           std::string_view grant_name,
                                                           const ToolDependencyRequirements& requirements,
                                                           const context::ToolCapabilityGrant& grant);

// The assembly for a tool by its own declaration and grant name. The context capabilities the
// framework grants a tool of its own (the tool-search handle of the search tools and of the tools
// they load) are added to what the host granted.
ToolDependencyAssembly assemble_tool_dependencies(const context::AgentContext& context, const Tool& tool);

}  // namespace quorvantis::tools
