#pragma once
// What a run's result shows its caller beside the run state: the status by name, the tool returns
// waiting for the caller under the ids the resumes take ("approval_{run_id}_{tool_call_id}",
// "deferred_{run_id}_{tool_call_id}"), and whether the run waits.

#include <string>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/runtime/run_loop.hpp"

namespace quorvantis::agent {

struct RunResultProjection {
  // "starting", "running", "waiting", "completed", "failed" or "cancelled".
  std::string_view status;
  // Arrays of the pending tool returns, each with its "approval_id" or "deferred_id" and its
  // "tool_name".
  base::Json pending_approvals = base::Json::array();
  base::Json pending_deferred = base::Json::array();
  // Approvals or deferred calls are pending.
  bool needs_approval = false;
  // The run waits, or has something pending.
  bool is_waiting = false;

  // Throws what the record codec throws for a tool return it cannot write.
  static RunResultProjection of(const runtime::AgentRunResult& result);
};

// The pending tool return as the lists show it: its JSON with `id_key` set to `id` and "tool_name"
// added when absent.
base::Json pending_tool_return_projection(const model::ToolReturnPart& part, std::string_view id_key, std::string id);

}  // namespace quorvantis::agent
