#pragma once
// What the model sees of the six delegation tools before it calls one: names, descriptions,
// argument records, metadata and when each is offered. The handlers come from the code of each
// tool's call; these builders give every tool the same definition whatever its handler.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/args.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/tools/typed_tool.hpp"

namespace quorvantis::agent::subagent::registry {

inline constexpr std::string_view kDelegateToolName = "delegate";
inline constexpr std::string_view kSpawnDelegateToolName = "spawn_delegate";
inline constexpr std::string_view kWaitSubagentToolName = "wait_subagent";
inline constexpr std::string_view kSteerSubagentToolName = "steer_subagent";
inline constexpr std::string_view kCancelSubagentToolName = "cancel_subagent";
inline constexpr std::string_view kSubagentInfoToolName = "subagent_info";

inline constexpr std::string_view kDelegateToolDescription = "Delegate a task to a registered SDK subagent.";
// The background tool's description under each of the names the builder gives it.
inline constexpr std::string_view kAsyncDelegateToolDescription =
    "Delegate task to a registered SDK subagent asynchronously. Do not manually poll or loop; use wait_subagent "
    "once with a bounded timeout only when you need the result before continuing.";
inline constexpr std::string_view kSpawnDelegateToolDescription =
    "Spawn a registered SDK subagent in the background. Do not manually poll or loop; the result arrives via "
    "message bus unless consumed by wait_subagent.";
inline constexpr std::string_view kWaitSubagentToolDescription =
    "Wait for one or more background subagents to finish and return their cached results.";
inline constexpr std::string_view kSteerSubagentToolDescription =
    "Queue guidance for one active owned background subagent attempt.";
inline constexpr std::string_view kCancelSubagentToolDescription =
    "Request cooperative cancellation of one active owned background subagent attempt.";
inline constexpr std::string_view kSubagentInfoToolDescription = "List all known subagents and their metadata.";

inline constexpr std::string_view kDelegationTag = "delegation";

template <class Args>
using DelegationToolHandler = typename tools::TypedFunctionTool<Args>::Handler;

// The legacy declaration and the tag "delegation": the blocking and background delegation tools and
// the wait, steer and cancel tools.
base::JsonObject delegation_tool_metadata();
// The filtered profile with nothing required, and no tag.
base::JsonObject subagent_info_tool_metadata();

// Whether the context is the main agent's: agent id "main", no parent run id and no
// "parent_agent_id" in its metadata. Only the main agent is offered the wait, steer and cancel tools.
bool is_main_agent_context(const context::AgentContext& context);

// Never offered to a model when not `visible`.
tools::ToolPtr blocking_delegate_tool(std::string name, bool visible, DelegationToolHandler<BlockingDelegateArgs> handler);
tools::ToolPtr background_delegate_tool(std::string name, std::string description,
                                        DelegationToolHandler<DelegateArgs> handler);
tools::ToolPtr wait_subagent_tool(DelegationToolHandler<WaitSubagentArgs> handler);
tools::ToolPtr steer_subagent_tool(DelegationToolHandler<SteerSubagentArgs> handler);
tools::ToolPtr cancel_subagent_tool(DelegationToolHandler<CancelSubagentArgs> handler);
tools::ToolPtr subagent_info_tool(DelegationToolHandler<tools::EmptyToolArgs> handler);

}  // namespace quorvantis::agent::subagent::registry
