#pragma once
// The call of the background delegation tool: a main agent hands a task to a registered subagent
// and gets an acknowledgement at once, while the supervisor runs the child as a background attempt
// (recorded durably when the supervisor has a store). Also the checks and error mapping the
// background control tools share with it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/agent/subagent/tool_definitions.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::agent::subagent::registry {

inline constexpr std::string_view kBackgroundMainAgentOnlyMessage =
    "background subagent delegation is only available to the main agent";
inline constexpr std::string_view kUnknownAgentIdMessage =
    "agent_id is unknown or bound to a different subagent in this supervisor scope";
// What the model sees of every durable failure but the active-attempt conflict.
inline constexpr std::string_view kDurableAdmissionFailedMessage = "background subagent durable admission failed";

// Checks the task `linked_task_id` of the parent's task list: present, not completed, not blocked,
// and unowned or owned by the parent or by "main".
std::expected<void, tools::ToolError> validate_linked_task(const context::AgentContext& parent,
                                                           std::string_view linked_task_id, std::string_view tool_name);

// A user error with the error's display text; a durability failure shows only the fixed text.
tools::ToolError background_tool_error(std::string_view tool_name, const supervisor::BackgroundSubagentError& error);

// Refuses every caller but the owning main agent (agent id "main", no parent run, no
// "parent_agent_id"), found through the call's context handle.
std::expected<void, tools::ToolError> ensure_main_agent_tool(const tools::ToolContext& call, std::string_view tool_name);
// The same check refusing with `refusal_message`; hands back the main agent's context handle.
std::expected<context::AgentContextHandle, tools::ToolError> main_agent_context_handle(const tools::ToolContext& call,
                                                                                      std::string_view tool_name,
                                                                                      std::string refusal_message);

// The non-empty "quorvantis.durable_session_id" of the context.
std::optional<std::string> durable_parent_session_id(const context::AgentContext& context);
// The non-empty "quorvantis.durable_run_id" of the context, else the context's own run id.
std::optional<std::string> durable_parent_run_id(const context::AgentContext& context);

// The handler of the background delegation tool named `tool_name`. It never writes to the caller's
// context; an attempt it accepted is rolled back on every way out until its finalizer is running.
DelegationToolHandler<DelegateArgs> background_delegate_handler(
    std::shared_ptr<const SubagentRegistry> subagents, std::string tool_name,
    std::shared_ptr<supervisor::BackgroundSubagentSupervisor> supervisor);

}  // namespace quorvantis::agent::subagent::registry
