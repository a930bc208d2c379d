#pragma once
// What a delegated child receives of its parent: the tool policy turns the parent's tool registry
// into the child's, and the capability policy picks the parent's hooks and bundles the child
// carries. A child never receives a delegation tool, so an inherited tool cannot start a further
// delegation.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/runtime/capabilities/capability_bundle.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::agent::subagent {

// Never passed to a child, and never required by one; removed from a resolved registry in this
// order. Compared byte for byte.
inline constexpr std::array<std::string_view, 8> kReservedDelegationToolNames = {
    "delegate",       "subagent_info", "spawn_delegate",     "steer_subagent",
    "cancel_subagent", "wait_subagent", "__delegate_backend", "ask_user_question",
};

bool is_reserved_delegation_tool_name(std::string_view name);

class SubagentToolInheritanceError {
 public:
  enum class Kind : std::uint8_t { missing_required_tool, denied_required_tool };

  static SubagentToolInheritanceError missing_required_tool(std::string tool_name) {
    return {Kind::missing_required_tool, std::move(tool_name)};
  }
  static SubagentToolInheritanceError denied_required_tool(std::string tool_name) {
    return {Kind::denied_required_tool, std::move(tool_name)};
  }

  Kind kind() const { return kind_; }
  const std::string& tool_name() const { return tool_name_; }
  std::string display() const;

  bool operator==(const SubagentToolInheritanceError&) const = default;

 private:
  SubagentToolInheritanceError(Kind kind, std::string tool_name) : kind_(kind), tool_name_(std::move(tool_name)) {}
  Kind kind_;
  std::string tool_name_;
};

struct SubagentToolInheritancePolicy {
  // Checked in order; the first name that cannot be given decides the error.
  std::vector<std::string> required_tools;
  // Given when the parent has them, skipped silently otherwise.
  std::vector<std::string> optional_tools;
  std::vector<std::string> denied_tools;
  // Start from the parent's tools marked "auto_inherit" rather than from nothing.
  bool auto_inherit = true;
  // With no required and no optional tools, start from the parent's whole registry.
  bool inherit_all_when_empty = false;
  // Read by the delegation's recursion guard, not by `resolve`.
  bool allow_nested_delegation = false;

  SubagentToolInheritancePolicy() = default;
  SubagentToolInheritancePolicy(std::vector<std::string> required, std::vector<std::string> optional)
      : required_tools(std::move(required)), optional_tools(std::move(optional)) {}

  SubagentToolInheritancePolicy with_denied_tools(std::vector<std::string> names) && {
    denied_tools = std::move(names);
    return std::move(*this);
  }

  // The child's registry: it shares the parent's tool objects, and the parent is only read.
  std::expected<tools::ToolRegistry, SubagentToolInheritanceError> resolve(const tools::ToolRegistry& parent) const;

  bool operator==(const SubagentToolInheritancePolicy&) const = default;
};

struct SubagentCapabilityInheritancePolicy {
  // `CapabilitySpec` ids of hooks and bundles, and bundle names.
  std::vector<std::string> denied_capabilities;
  bool inherit_hooks = false;
  bool inherit_capability_bundles = false;

  SubagentCapabilityInheritancePolicy with_denied_capabilities(std::vector<std::string> names) && {
    denied_capabilities = std::move(names);
    return std::move(*this);
  }

  // A bundle is refused by its spec id or by its name.
  bool allows_bundle(const runtime::CapabilityBundle& bundle) const;
  // The parent's hooks and bundles this policy passes on, in the parent's order; hooks are
  // filtered by spec id only.
  std::vector<runtime::CapabilityPtr> inherited_hooks(const std::vector<runtime::CapabilityPtr>& parent) const;
  std::vector<runtime::CapabilityBundlePtr> inherited_bundles(
      const std::vector<runtime::CapabilityBundlePtr>& parent) const;

  bool operator==(const SubagentCapabilityInheritancePolicy&) const = default;
};

// Both policies as one set of lists and flags, as the agent classes take them: a list left out is
// empty, and each flag defaults as its policy's does.
struct SubagentInheritance {
  std::optional<std::vector<std::string>> required_tools;
  std::optional<std::vector<std::string>> optional_tools;
  std::optional<std::vector<std::string>> denied_tools;
  bool auto_inherit = true;
  bool inherit_all_when_empty = false;
  bool allow_nested_delegation = false;
  bool inherit_hooks = false;
  bool inherit_capability_bundles = false;
  std::optional<std::vector<std::string>> denied_capabilities;

  SubagentToolInheritancePolicy tool_policy() const;
  SubagentCapabilityInheritancePolicy capability_policy() const;
};

}  // namespace quorvantis::agent::subagent
