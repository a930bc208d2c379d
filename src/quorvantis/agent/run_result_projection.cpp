#include "quorvantis/agent/run_result_projection.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvantis::agent {

namespace {

std::string_view status_name(core::RunLifecycle status) {
  using core::RunLifecycle;
  switch (status) {
    case RunLifecycle::starting:
      return "starting";
    case RunLifecycle::running:
      return "running";
    case RunLifecycle::waiting:
      return "waiting";
    case RunLifecycle::completed:
      return "completed";
    case RunLifecycle::failed:
      return "failed";
    case RunLifecycle::cancelled:
      return "cancelled";
  }
  return "starting";
}

base::Json pending_list(const std::vector<model::ToolReturnPart>& parts, std::string_view prefix,
                        std::string_view id_key, const std::string& run_id) {
  base::Json list = base::Json::array();
  for (const model::ToolReturnPart& part : parts) {
    list.push_back(
        pending_tool_return_projection(part, id_key, fmt::format("{}_{}_{}", prefix, run_id, part.tool_call_id)));
  }
  return list;
}

}  // namespace

RunResultProjection RunResultProjection::of(const runtime::AgentRunResult& result) {
  const context::AgentRunState& state = result.state;
  const std::string& run_id = state.run_id.str();
  RunResultProjection shown;
  shown.status = status_name(state.status);
  shown.pending_approvals = pending_list(state.pending_approval_tool_returns, "approval", "approval_id", run_id);
  shown.pending_deferred = pending_list(state.deferred_tool_returns, "deferred", "deferred_id", run_id);
  shown.needs_approval = !shown.pending_approvals.empty() || !shown.pending_deferred.empty();
  shown.is_waiting = state.status == core::RunLifecycle::waiting || shown.needs_approval;
  return shown;
}

base::Json pending_tool_return_projection(const model::ToolReturnPart& part, std::string_view id_key, std::string id) {
  base::Json json = base::to_json(part);
  if (!json.is_object()) return json;
  json[std::string(id_key)] = std::move(id);
  if (!json.contains("tool_name")) json["tool_name"] = part.name;
  return json;
}

}  // namespace quorvantis::agent
