#pragma once
// A run's own tool registry: the agent's tools with every toolset entered (at run start) or
// prepared again (later steps) against the run's context, minus the names the agent removes; and
// the exit of the toolsets, last first, on every way out of a run.

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::runtime {

// Tool metadata that marks a tool which manages the context.
inline constexpr std::string_view kContextManagementKey = "quorvantis_context_management";

// The first toolset that fails stops the preparation with a capability error carrying its text.
AgentTask<tools::ToolRegistry> prepare_run_tools(const Agent& agent, context::AgentContext& context,
                                                 bool enter_context);

// Exits each toolset whose policy asks for it, under its exit limit; failures become events on the
// context and go no further.
asio::awaitable<void> close_run_toolsets(const Agent& agent, context::AgentContext& context);
// The same over a list of toolsets (a run abandoned by its caller closes a copy of its list).
asio::awaitable<void> close_toolsets(const std::vector<tools::ToolsetPtr>& toolsets, context::AgentContext& context);

}  // namespace quorvantis::runtime
