#pragma once
// How an agent with subagents delegates to them: whether its model waits for a child in the same
// tool call, starts children in the background, or has both forms side by side. The mode decides
// the delegation tools, their instructions and whether a background supervisor backs them.

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace quorvantis::agent
