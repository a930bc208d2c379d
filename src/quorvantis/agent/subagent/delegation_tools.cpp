// The delegation tool factories: each joins a tool's definition to the handler of its call.

#include <utility>

#include "quorvantis/agent/subagent/background_control.hpp"
#include "quorvantis/agent/subagent/background_delegate.hpp"
#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/delegation.hpp"
#include "quorvantis/agent/subagent/subagent_info.hpp"
#include "quorvantis/agent/subagent/tool_definitions.hpp"
#include "quorvantis/agent/subagent/wait_subagent.hpp"

namespace quorvantis::agent::subagent {

using supervisor::BackgroundSubagentSupervisor;

tools::ToolPtr SubagentRegistry::delegate_tool_named_with_visibility(std::shared_ptr<const SubagentRegistry> subagents,
                                                                     std::string name, bool visible) {
  auto handler = registry::blocking_delegate_handler(std::move(subagents), name);
  return registry::blocking_delegate_tool(std::move(name), visible, std::move(handler));
}

tools::ToolPtr SubagentRegistry::background_delegate_tool_named(std::shared_ptr<const SubagentRegistry> subagents,
                                                                std::string name, std::string description,
                                                                std::shared_ptr<BackgroundSubagentSupervisor> supervisor) {
  auto handler = registry::background_delegate_handler(std::move(subagents), name, std::move(supervisor));
  return registry::background_delegate_tool(std::move(name), std::move(description), std::move(handler));
}

tools::ToolPtr SubagentRegistry::wait_subagent_tool(const std::shared_ptr<const SubagentRegistry>&,
                                                    std::shared_ptr<BackgroundSubagentSupervisor> supervisor) {
  return registry::wait_subagent_tool(registry::wait_subagent_handler(std::move(supervisor)));
}

tools::ToolPtr SubagentRegistry::steer_subagent_tool(const std::shared_ptr<const SubagentRegistry>&,
                                                     std::shared_ptr<BackgroundSubagentSupervisor> supervisor) {
  return registry::steer_subagent_tool(registry::steer_subagent_handler(std::move(supervisor)));
}

tools::ToolPtr SubagentRegistry::cancel_subagent_tool(const std::shared_ptr<const SubagentRegistry>&,
                                                      std::shared_ptr<BackgroundSubagentSupervisor> supervisor) {
  return registry::cancel_subagent_tool(registry::cancel_subagent_handler(std::move(supervisor)));
}

tools::ToolPtr SubagentRegistry::subagent_info_tool(std::shared_ptr<const SubagentRegistry> subagents) {
  return registry::subagent_info_tool(registry::subagent_info_handler(std::move(subagents)));
}

}  // namespace quorvantis::agent::subagent
