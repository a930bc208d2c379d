#include "quorvantis/agent/subagent/delegation_mode.hpp"

#include <array>
#include <utility>

#include "quorvantis/agent/subagent/instructions.hpp"
#include "quorvantis/agent/subagent/tool_definitions.hpp"

namespace quorvantis::agent {

namespace {

constexpr std::array<std::pair<SubagentDelegationMode, std::string_view>, 3> kModeNames{{
    {SubagentDelegationMode::blocking, "blocking"},
    {SubagentDelegationMode::async, "async"},
    {SubagentDelegationMode::blocking_and_async, "blocking_and_async"},
}};

}  // namespace

std::string_view subagent_delegation_mode_name(SubagentDelegationMode mode) {
  for (const auto& [value, name] : kModeNames) {
    if (value == mode) return name;
  }
  return {};
}

std::optional<SubagentDelegationMode> parse_subagent_delegation_mode(std::string_view name) {
  for (const auto& [value, external] : kModeNames) {
    if (external == name) return value;
  }
  return std::nullopt;
}

bool delegates_in_background(SubagentDelegationMode mode) { return mode != SubagentDelegationMode::blocking; }

std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor> delegation_supervisor(
    SubagentDelegationMode mode, std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor> given) {
  if (!delegates_in_background(mode)) return nullptr;
  if (given) return given;
  return subagent::supervisor::BackgroundSubagentSupervisor::with_limits({});
}

std::vector<tools::ToolPtr> delegation_tools(
    SubagentDelegationMode mode, const std::shared_ptr<const subagent::SubagentRegistry>& subagents,
    const std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor>& supervisor) {
  using subagent::SubagentRegistry;
  namespace names = subagent::registry;
  std::vector<tools::ToolPtr> made;
  switch (mode) {
    case SubagentDelegationMode::blocking:
      made.push_back(SubagentRegistry::delegate_tool_named_with_visibility(
          subagents, std::string(names::kDelegateToolName), true));
      break;
    case SubagentDelegationMode::async:
      made.push_back(SubagentRegistry::background_delegate_tool_named(
          subagents, std::string(names::kDelegateToolName), std::string(names::kAsyncDelegateToolDescription),
          supervisor));
      break;
    case SubagentDelegationMode::blocking_and_async:
      made.push_back(SubagentRegistry::delegate_tool_named_with_visibility(
          subagents, std::string(names::kDelegateToolName), true));
      made.push_back(SubagentRegistry::background_delegate_tool_named(
          subagents, std::string(names::kSpawnDelegateToolName), std::string(names::kSpawnDelegateToolDescription),
          supervisor));
      break;
  }
  if (delegates_in_background(mode)) {
    made.push_back(SubagentRegistry::steer_subagent_tool(subagents, supervisor));
    made.push_back(SubagentRegistry::cancel_subagent_tool(subagents, supervisor));
    made.push_back(SubagentRegistry::wait_subagent_tool(subagents, supervisor));
  }
  made.push_back(SubagentRegistry::subagent_info_tool(subagents));
  return made;
}

std::vector<tools::ToolInstruction> delegation_instructions(SubagentDelegationMode mode,
                                                            const subagent::SubagentRegistry& subagents,
                                                            const tools::ToolRegistry& parent_tools) {
  std::vector<tools::ToolInstruction> made;
  auto roster = mode == SubagentDelegationMode::async ? subagents.async_delegate_instruction(&parent_tools)
                                                      : subagents.delegate_instruction(&parent_tools);
  if (roster) made.push_back(std::move(*roster));
  if (mode == SubagentDelegationMode::blocking_and_async) {
    made.push_back(subagent::registry::spawn_delegate_instruction());
  }
  return made;
}

}  // namespace quorvantis::agent
