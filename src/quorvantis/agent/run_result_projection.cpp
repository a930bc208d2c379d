#include "quorvantis/agent/run_result_projection.hpp"

#include <utility>
#include <vector>

#include <boost/describe/enum_to_string.hpp>

#include "quorvantis/session/approval.hpp"

namespace quorvantis::agent {

namespace {

using PendingId = std::string (*)(std::string_view run_id, std::string_view tool_call_id);

base::Json pending_list(const std::vector<model::ToolReturnPart>& parts, PendingId id_for, std::string_view id_key,
                        const std::string& run_id) {
  base::Json list = base::Json::array();
  for (const model::ToolReturnPart& part : parts) {
    list.push_back(pending_tool_return_projection(part, id_key, id_for(run_id, part.tool_call_id)));
  }
  return list;
}

}  // namespace

RunResultProjection RunResultProjection::of(const runtime::AgentRunResult& result) {
  const context::AgentRunState& state = result.state;
  const std::string& run_id = state.run_id.str();
  RunResultProjection shown;
  shown.status = boost::describe::enum_to_string(state.status, "starting");
  shown.pending_approvals =
      pending_list(state.pending_approval_tool_returns, session::approval_id_for, "approval_id", run_id);
  shown.pending_deferred = pending_list(state.deferred_tool_returns, session::deferred_id_for, "deferred_id", run_id);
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
