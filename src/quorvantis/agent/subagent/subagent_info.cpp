#include "quorvantis/agent/subagent/subagent_info.hpp"

#include "quorvantis/agent/subagent/registry.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"

namespace quorvantis::agent::subagent::registry {

namespace {

base::Json subagent_info_optional(const std::optional<std::string>& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

}  // namespace

base::Json retained_result_entry(const supervisor::BackgroundSubagentTaskResult& result) {
  return base::Json{
      {"attempt_id", result.attempt_id.str()},
      {"agent_id", result.agent_id},
      {"subagent_name", result.subagent_name},
      {"linked_task_id", subagent_info_optional(result.linked_task_id)},
      {"status", supervisor::status_text(result.status)},
      {"child_run_id", result.child_run_id ? base::Json(result.child_run_id->str()) : base::Json(nullptr)},
      {"failure_category", subagent_info_optional(result.failure_category)},
      {"delivery_status", supervisor::status_text(result.delivery_status)},
      {"retention_status", supervisor::status_text(result.retention_status)},
      {"completed_at", base::format_rfc3339(result.completed_at)},
  };
}

base::Json subagent_info_listing(const SubagentRegistry& subagents, const context::DependencyStore& dependencies) {
  const auto parent_tools = dependencies.get<SubagentParentTools>();
  base::Json listed = base::Json::array();
  for (const auto& config : subagents.subagents) {
    base::Json entry{{"name", config.name}, {"description", subagent_info_optional(config.description)}};
    if (parent_tools && parent_tools->tools) attach_subagent_availability(entry, config, *parent_tools->tools);
    listed.push_back(std::move(entry));
  }
  base::Json active = base::Json::array();
  base::Json retained = base::Json::array();
  if (const auto background = dependencies.get<supervisor::BackgroundSubagentSupervisor>()) {
    // Two snapshots one after the other: an attempt ending between them may show in both lists.
    for (const auto& info : background->active_tasks()) active.push_back(info.to_json());
    for (const auto& [id, result] : background->task_results()) retained.push_back(retained_result_entry(result));
  }
  return base::Json{{"background", {{"active", std::move(active)}, {"retained", std::move(retained)}}},
                    {"subagents", std::move(listed)}};
}

DelegationToolHandler<tools::EmptyToolArgs> subagent_info_handler(std::shared_ptr<const SubagentRegistry> subagents) {
  return [subagents = std::move(subagents)](tools::ToolContext call,
                                            tools::EmptyToolArgs) -> boost::asio::awaitable<tools::ToolOutcome> {
    co_return tools::ToolResult(subagent_info_listing(*subagents, call.dependencies));
  };
}

}  // namespace quorvantis::agent::subagent::registry
