#pragma once
// The delegation instructions the agent's tool registry adds to the model's instructions. The
// roster-bearing ones are `SubagentRegistry` operations; the spawn instruction is fixed.

#include <string_view>

#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::agent::subagent::registry {

inline constexpr std::string_view kDelegateInstructionGroup = "delegate";
inline constexpr std::string_view kSpawnDelegateInstructionGroup = "spawn_delegate";

// Group "spawn_delegate", added beside the blocking instruction when an agent has both kinds of
// delegation, whether or not a roster exists.
tools::ToolInstruction spawn_delegate_instruction();

}  // namespace quorvantis::agent::subagent::registry
