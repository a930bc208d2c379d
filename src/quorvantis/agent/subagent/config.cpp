#include "quorvantis/agent/subagent/config.hpp"

#include <algorithm>

namespace quorvantis::agent::subagent {

SubagentConfig SubagentConfig::with_resolved_capability_inheritance(
    const std::vector<runtime::CapabilityPtr>& parent_hooks,
    const std::vector<runtime::CapabilityBundlePtr>& parent_bundles) && {
  inherited_hooks = capability_inheritance.inherited_hooks(parent_hooks);
  inherited_capability_bundles = capability_inheritance.inherited_bundles(parent_bundles);
  return std::move(*this);
}

SubagentRegistry SubagentRegistry::with_resolved_capability_inheritance(
    const std::vector<runtime::CapabilityPtr>& parent_hooks,
    const std::vector<runtime::CapabilityBundlePtr>& parent_bundles) && {
  for (auto& config : subagents) {
    config = std::move(config).with_resolved_capability_inheritance(parent_hooks, parent_bundles);
  }
  return std::move(*this);
}

const SubagentConfig* SubagentRegistry::find(std::string_view name) const {
  const auto it = std::ranges::find(subagents, name, &SubagentConfig::name);
  return it == subagents.end() ? nullptr : &*it;
}

}  // namespace quorvantis::agent::subagent
