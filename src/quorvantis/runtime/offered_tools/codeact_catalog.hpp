#pragma once
// The step's offered tools frozen into the context, and the catalog of tools a code-action program
// ("run_code") may call by name, within a size limit.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/model/instructions.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::runtime {

inline constexpr std::string_view kCodeActionTool = "run_code";
inline constexpr std::size_t kCodeactCatalogMaxBytes = 32768;

// Control tools a code-action program may never call.
inline constexpr std::array<std::string_view, 21> kCodeactDeniedNames = {
    "run_code",          "run_recipe",        "ask_user_question",  "summarize",          "delegate",
    "spawn_delegate",    "wait_subagent",     "steer_subagent",     "cancel_subagent",    "mcp_call_tool",
    "list_sessions",     "get_session",       "list_session_runs",  "get_session_run",    "replay_session_run",
    "create_session",    "update_session",    "delete_session",     "start_session_run",  "steer_session_run",
    "interrupt_session_run",
};

// Replaces the context's snapshot: the offered definitions (shared, not copied), their names, and
// the names a code-action program may call in this request, judged only when "run_code" or another
// tool that makes nested calls is offered.
// `offered`, when given, is what the registry offered this request, whose names and nested-call
// tools are known.
void freeze_prepared_tool_snapshot(context::AgentContext& context, const tools::ToolRegistry& registry,
                                   const base::SharedList<model::ToolDefinition>& definitions,
                                   const tools::OfferedTools* offered = nullptr);

// The catalog instruction when "run_code" is offered; publishes an event when the catalog had to be
// reduced or emptied to fit.
std::optional<model::PreparedInstruction> codeact_catalog_instruction(context::AgentContext& context);

// The code-action targets the registry holds.
std::set<std::string> codeact_target_names(const tools::ToolRegistry& registry, const context::AgentContext& context);

}  // namespace quorvantis::runtime
