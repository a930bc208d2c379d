#pragma once
// The registered subagents of one agent: each config names a child agent and the policies that
// decide what it inherits from its parent. Configs are plain values; copies share the agent,
// hooks, bundles and environment they reference. The registry is built once per agent and only
// read afterwards, so delegation tools running side by side share it without a lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/agent/subagent/execution_hook.hpp"
#include "quorvantis/agent/subagent/inheritance.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/runtime/definition/agent.hpp"

namespace quorvantis::agent::subagent {

namespace supervisor {
class BackgroundSubagentSupervisor;
}

struct SubagentConfig {
  // The key a delegation names; compared byte for byte.
  std::string name;
  std::optional<std::string> description;
  std::shared_ptr<const runtime::Agent> agent;
  SubagentToolInheritancePolicy tool_inheritance;
  SubagentCapabilityInheritancePolicy capability_inheritance;
  // Filled only by `with_resolved_capability_inheritance`.
  std::vector<runtime::CapabilityPtr> inherited_hooks;
  std::vector<runtime::CapabilityBundlePtr> inherited_capability_bundles;
  std::vector<std::shared_ptr<const SubagentExecutionHook>> execution_hooks;
  // Attached to the child as its environment when set.
  std::shared_ptr<environment::EnvironmentProvider> environment;

  SubagentConfig(std::string name, std::shared_ptr<const runtime::Agent> agent)
      : name(std::move(name)), agent(std::move(agent)) {}

  SubagentConfig with_tool_inheritance(SubagentToolInheritancePolicy policy) && {
    tool_inheritance = std::move(policy);
    return std::move(*this);
  }
  // Leaves what was already inherited in place until resolution runs again.
  SubagentConfig with_capability_inheritance(SubagentCapabilityInheritancePolicy policy) && {
    capability_inheritance = std::move(policy);
    return std::move(*this);
  }
  // Both policies at once.
  SubagentConfig with_inheritance(const SubagentInheritance& inheritance) && {
    return std::move(*this)
        .with_tool_inheritance(inheritance.tool_policy())
        .with_capability_inheritance(inheritance.capability_policy());
  }
  // Replaces the inherited hooks and bundles with those the policy takes from the parent's lists.
  SubagentConfig with_resolved_capability_inheritance(const std::vector<runtime::CapabilityPtr>& parent_hooks,
                                                      const std::vector<runtime::CapabilityBundlePtr>& parent_bundles) &&;
};

struct SubagentRegistry {
  // In registration order; names are not checked for uniqueness.
  std::vector<SubagentConfig> subagents;

  SubagentRegistry with_resolved_capability_inheritance(const std::vector<runtime::CapabilityPtr>& parent_hooks,
                                                        const std::vector<runtime::CapabilityBundlePtr>& parent_bundles) &&;

  // The first config of that name, or nullptr.
  const SubagentConfig* find(std::string_view name) const;

  // "Available subagents:" and one element per config whose tool inheritance resolves against
  // `parent_tools` (every config when none are given); none when no config is listed.
  std::optional<std::string> roster_instruction(const tools::ToolRegistry* parent_tools) const;
  // The instructions of group "delegate" for blocking and for background delegation, around the
  // roster; none without a roster.
  std::optional<tools::ToolInstruction> delegate_instruction(const tools::ToolRegistry* parent_tools) const;
  std::optional<tools::ToolInstruction> async_delegate_instruction(const tools::ToolRegistry* parent_tools) const;

  // The delegation tools over a shared registry. The blocking tool, when not `visible`, is never
  // offered to a model. The background tool starts its children on `supervisor`.
  static tools::ToolPtr delegate_tool_named_with_visibility(std::shared_ptr<const SubagentRegistry> subagents,
                                                            std::string name, bool visible);
  static tools::ToolPtr background_delegate_tool_named(
      std::shared_ptr<const SubagentRegistry> subagents, std::string name, std::string description,
      std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor);
  // The wait, steer and cancel tools act on the supervisor's attempts alone; the registry plays no
  // part in their calls.
  static tools::ToolPtr wait_subagent_tool(const std::shared_ptr<const SubagentRegistry>& subagents,
                                           std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor);
  static tools::ToolPtr steer_subagent_tool(const std::shared_ptr<const SubagentRegistry>& subagents,
                                            std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor);
  static tools::ToolPtr cancel_subagent_tool(const std::shared_ptr<const SubagentRegistry>& subagents,
                                             std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor);
  static tools::ToolPtr subagent_info_tool(std::shared_ptr<const SubagentRegistry> subagents);
};

// The parent agent's tools as a tool call finds them in its dependency store: delegation resolves
// a child's inherited tools against them. The registry is shared, never copied per call.
struct SubagentParentTools {
  std::shared_ptr<const tools::ToolRegistry> tools;
};

}  // namespace quorvantis::agent::subagent
