#pragma once
// How an agent with subagents delegates to them: whether its model waits for a child in the same
// tool call, starts children in the background, or has both forms side by side. The mode decides
// the delegation tools, their instructions and whether a background supervisor backs them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::agent {

enum class SubagentDelegationMode : std::uint8_t {
  // The model delegates and waits for the child's result in the same tool call.
  blocking = 1,
  // The model starts children in the background and collects their results later.
  async = 2,
  blocking_and_async = 3,
};

// "blocking", "async" or "blocking_and_async": the names the Python layer accepts.
std::string_view subagent_delegation_mode_name(SubagentDelegationMode mode);
// The mode of an external name; none for any other text (compared byte for byte).
std::optional<SubagentDelegationMode> parse_subagent_delegation_mode(std::string_view name);

// Whether the mode starts children in the background, which takes a supervisor.
bool delegates_in_background(SubagentDelegationMode mode);

// The supervisor of a background mode: `given` when there is one, else a new one with the default
// limits; none in `blocking` mode.
std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor> delegation_supervisor(
    SubagentDelegationMode mode, std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor> given);

// The mode's delegation tools over the registry, in the order the agent's registry receives them.
// `supervisor` is the one `delegation_supervisor` gave for the mode.
std::vector<tools::ToolPtr> delegation_tools(
    SubagentDelegationMode mode, const std::shared_ptr<const subagent::SubagentRegistry>& subagents,
    const std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor>& supervisor);

// The mode's delegation instructions, each roster listing the subagents whose tools resolve against
// `parent_tools`: the roster instruction when there is one, and beside blocking delegation the fixed
// "spawn_delegate" instruction whether or not there is.
std::vector<tools::ToolInstruction> delegation_instructions(SubagentDelegationMode mode,
                                                            const subagent::SubagentRegistry& subagents,
                                                            const tools::ToolRegistry& parent_tools);

}  // namespace quorvantis::agent
