#pragma once
// The call of the `subagent_info` tool: every registered subagent with its description and, when
// the parent's tools are known, whether it can be delegated to; and the supervisor's active
// background attempts and kept results. It never shows a result or error text.

#include <memory>

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_records.hpp"
#include "quorvantis/agent/subagent/tool_definitions.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/context/dependency_store.hpp"

namespace quorvantis::agent::subagent::registry {

// {"background": {"active", "retained"}, "subagents"}, from the `SubagentParentTools` and the
// shared `BackgroundSubagentSupervisor` the store holds, either of which may be missing.
base::Json subagent_info_listing(const SubagentRegistry& subagents, const context::DependencyStore& dependencies);

// A kept result as listed: its statuses and ids, times as RFC 3339 text with "Z".
base::Json retained_result_entry(const supervisor::BackgroundSubagentTaskResult& result);

// The handler of `subagent_info_tool`; it only reads the shared registry.
DelegationToolHandler<tools::EmptyToolArgs> subagent_info_handler(std::shared_ptr<const SubagentRegistry> subagents);

}  // namespace quorvantis::agent::subagent::registry
