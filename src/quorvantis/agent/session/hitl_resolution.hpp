#pragma once
// What resolving a host's answers against a waiting run produces: one tool return per pending
// call, and the ids sorted by how each was answered. The resolution, its injection into the
// session's context and the resumed run are `AgentSession` operations (session.hpp).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/session/hitl_error.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/model/response_parts.hpp"

namespace quorvantis::agent {

inline constexpr std::string_view kHitlResolvedEvent = "hitl_resolved";

template <class T>
using AgentHitlTask = boost::asio::awaitable<std::expected<T, AgentHitlError>>;

struct ResolvedHitlToolReturns {
  // Approvals in the waiting state's order, then deferred calls by deferred id.
  std::vector<model::ToolReturnPart> tool_returns;
  // Tool call ids, also of approvals whose tools could not be prepared.
  std::vector<std::string> approved;
  std::vector<std::string> denied;
  // Deferred ids by the status of their result.
  std::vector<std::string> deferred_completed;
  std::vector<std::string> deferred_failed;
  std::vector<std::string> deferred_cancelled;

  // The "hitl_resolved" payload: the run id and the size of each list.
  base::Json resolved_event_payload(std::string_view run_id) const;
};

}  // namespace quorvantis::agent
