#include "quorvantis/agent/subagent/inheritance.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvantis::agent::subagent {

namespace {

constexpr std::string_view kMissingRequiredToolDisplay = "required inherited tool is missing: ";
constexpr std::string_view kDeniedRequiredToolDisplay = "required inherited tool is denied: ";

bool subagent_names_contain(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

bool is_reserved_delegation_tool_name(std::string_view name) {
  return std::ranges::find(kReservedDelegationToolNames, name) != kReservedDelegationToolNames.end();
}

std::string SubagentToolInheritanceError::display() const {
  const auto prefix =
      kind_ == Kind::missing_required_tool ? kMissingRequiredToolDisplay : kDeniedRequiredToolDisplay;
  return fmt::format("{}{}", prefix, tool_name_);
}

std::expected<tools::ToolRegistry, SubagentToolInheritanceError> SubagentToolInheritancePolicy::resolve(
    const tools::ToolRegistry& parent) const {
  tools::ToolRegistry child;
  if (required_tools.empty() && optional_tools.empty() && inherit_all_when_empty) {
    child = parent;
  } else {
    if (auto_inherit) child = parent.auto_inherited();
    for (const auto& name : optional_tools) {
      if (auto tool = parent.get(name)) child.insert(std::move(tool));
    }
  }

  for (const auto& name : required_tools) {
    if (subagent_names_contain(denied_tools, name) || is_reserved_delegation_tool_name(name)) {
      return std::unexpected(SubagentToolInheritanceError::denied_required_tool(name));
    }
    auto tool = parent.get(name);
    if (!tool) return std::unexpected(SubagentToolInheritanceError::missing_required_tool(name));
    child.insert(std::move(tool));
  }

  for (const auto& name : denied_tools) child.remove(name);
  for (const auto name : kReservedDelegationToolNames) child.remove(name);
  return child;
}

bool SubagentCapabilityInheritancePolicy::allows_bundle(const runtime::CapabilityBundle& bundle) const {
  if (denied_capabilities.empty()) return true;
  if (subagent_names_contain(denied_capabilities, bundle.spec().id)) return false;
  return !subagent_names_contain(denied_capabilities, bundle.name());
}

std::vector<runtime::CapabilityPtr> SubagentCapabilityInheritancePolicy::inherited_hooks(
    const std::vector<runtime::CapabilityPtr>& parent) const {
  std::vector<runtime::CapabilityPtr> inherited;
  if (!inherit_hooks) return inherited;
  for (const auto& hook : parent) {
    if (!subagent_names_contain(denied_capabilities, hook->spec().id)) inherited.push_back(hook);
  }
  return inherited;
}

std::vector<runtime::CapabilityBundlePtr> SubagentCapabilityInheritancePolicy::inherited_bundles(
    const std::vector<runtime::CapabilityBundlePtr>& parent) const {
  std::vector<runtime::CapabilityBundlePtr> inherited;
  if (!inherit_capability_bundles) return inherited;
  for (const auto& bundle : parent) {
    if (allows_bundle(*bundle)) inherited.push_back(bundle);
  }
  return inherited;
}

SubagentToolInheritancePolicy SubagentInheritance::tool_policy() const {
  auto policy = SubagentToolInheritancePolicy(required_tools.value_or(std::vector<std::string>{}),
                                              optional_tools.value_or(std::vector<std::string>{}))
                    .with_denied_tools(denied_tools.value_or(std::vector<std::string>{}));
  policy.auto_inherit = auto_inherit;
  policy.inherit_all_when_empty = inherit_all_when_empty;
  policy.allow_nested_delegation = allow_nested_delegation;
  return policy;
}

SubagentCapabilityInheritancePolicy SubagentInheritance::capability_policy() const {
  SubagentCapabilityInheritancePolicy policy;
  policy.inherit_hooks = inherit_hooks;
  policy.inherit_capability_bundles = inherit_capability_bundles;
  return std::move(policy).with_denied_capabilities(denied_capabilities.value_or(std::vector<std::string>{}));
}

}  // namespace quorvantis::agent::subagent
