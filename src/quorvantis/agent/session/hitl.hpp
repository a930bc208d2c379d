#pragma once
// A host's answers to a waiting run (approval decisions and deferred results), and the tool
// returns that stand for a denied approval or a deferred result. The checks that decide whether a
// set of answers fits a waiting run are `AgentSession` operations (session.hpp), since the ids a
// host may use depend on the session's context.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/agent/session/hitl_error.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/response_parts.hpp"
#include "quorvantis/session/approval.hpp"

namespace quorvantis::agent {

inline constexpr std::string_view kHitlDecisionDiagnosticEvent = "hitl_decision_diagnostic";
inline constexpr std::string_view kHitlStateKey = "hitl_state";
inline constexpr std::string_view kHitlResolvedState = "resolved";
inline constexpr std::string_view kHitlApprovalStateKey = "approval_state";
// Who decided, in the metadata a decision leaves on a tool return or an approved call.
inline constexpr std::string_view kHitlDecidedByKey = "decided_by";
// The lower-case status of a deferred result, on the return that carries it.
inline constexpr std::string_view kHitlDeferredStatusKey = "deferred_status";
inline constexpr std::string_view kDefaultDenialMessage = "User denied the tool call.";

struct AgentHitlResults {
  // Keyed by tool call id in any accepted form.
  std::map<std::string, session::ToolApprovalDecision> approvals;
  std::vector<session::DeferredToolResult> deferred_results;

  AgentHitlResults with_deferred_results(std::vector<session::DeferredToolResult> results) &&;
};

// The model's tool calls of the waiting state by id: the latest response's, then the pending ones
// (which win on a shared id).
std::map<std::string, model::ToolCallPart> pending_tool_calls_by_id(const context::AgentRunState& state);

// The return that tells the model the call was denied.
model::ToolReturnPart denied_tool_return(const model::ToolReturnPart& pending, const std::optional<std::string>& decided_by,
                                         const std::optional<std::string>& reason, base::JsonObject decision_metadata);

// The return that carries a deferred call's terminal result; a result still pending, running or
// waiting is refused.
std::expected<model::ToolReturnPart, AgentHitlError> deferred_result_tool_return(const model::ToolReturnPart& pending,
                                                                                 session::DeferredToolResult result);

}  // namespace quorvantis::agent
