#include "quorvantis/agent/session/hitl.hpp"

#include <set>

#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::agent {

namespace {

constexpr std::string_view kApprovalIdPrefixHead = "approval_";
constexpr std::string_view kDeferredIdPrefixHead = "deferred_";
constexpr std::string_view kDeniedApprovalState = "denied";
constexpr std::string_view kApprovalMetadataKey = "approval_metadata";
constexpr std::string_view kDeferredIdKey = "deferred_id";
constexpr std::string_view kMissingApprovalsKind = "approvals";
constexpr std::string_view kMissingDeferredKind = "deferred_tools";

std::string hitl_run_prefix(std::string_view head, const context::AgentRunState& state) {
  return std::string(head) + state.run_id.str() + "_";
}

// The wrapped id of a provider id the context has seen, else the id itself.
std::string wrapped_tool_call_id(const context::AgentContext& context, std::string_view id) {
  const auto& id_map = context.runtime.tool_id_wrapper.id_map;
  const auto found = id_map.find(id);
  return found == id_map.end() ? std::string(id) : found->second;
}

}  // namespace

AgentHitlResults AgentHitlResults::with_deferred_results(std::vector<session::DeferredToolResult> results) && {
  deferred_results = std::move(results);
  return std::move(*this);
}

std::map<std::string, model::ToolCallPart> pending_tool_calls_by_id(const context::AgentRunState& state) {
  std::map<std::string, model::ToolCallPart> calls;
  if (state.latest_response) {
    for (auto& call : state.latest_response->tool_calls()) calls.insert_or_assign(call.id, std::move(call));
  }
  for (const auto& call : state.pending_tool_calls) calls.insert_or_assign(call.id, call);
  return calls;
}

model::ToolReturnPart denied_tool_return(const model::ToolReturnPart& pending, const std::optional<std::string>& decided_by,
                                         const std::optional<std::string>& reason, base::JsonObject decision_metadata) {
  model::ToolReturnPart denied;
  denied.tool_call_id = pending.tool_call_id;
  denied.name = pending.name;
  denied.content = base::Json{{"kind", "approval_denied"},
                              {"message", reason.value_or(std::string(kDefaultDenialMessage))},
                              {"tool_call_id", pending.tool_call_id},
                              {"tool_name", pending.name}};
  denied.is_error = true;
  denied.metadata.emplace(kHitlStateKey, kHitlResolvedState);
  denied.metadata.emplace(kHitlApprovalStateKey, kDeniedApprovalState);
  if (decided_by) denied.metadata.emplace(kHitlDecidedByKey, *decided_by);
  if (!decision_metadata.empty()) denied.metadata.emplace(kApprovalMetadataKey, std::move(decision_metadata));
  return denied;
}

std::expected<model::ToolReturnPart, AgentHitlError> deferred_result_tool_return(const model::ToolReturnPart& pending,
                                                                                 session::DeferredToolResult result) {
  if (!session::is_terminal(result.status)) {
    return std::unexpected(AgentHitlError::deferred_result_not_terminal(std::move(result.deferred_id), result.status));
  }
  const std::string status_name(base::enum_name(result.status));
  model::ToolReturnPart answered;
  answered.tool_call_id = pending.tool_call_id;
  answered.name = pending.name;
  answered.metadata = std::move(result.metadata);
  answered.metadata.insert_or_assign(std::string(kHitlStateKey), kHitlResolvedState);
  answered.metadata.insert_or_assign(std::string(kDeferredIdKey), result.deferred_id);
  answered.metadata.insert_or_assign(std::string(kHitlDeferredStatusKey), status_name);
  if (result.status == session::ExecutionStatus::completed) {
    answered.content = std::move(result.response);
  } else {
    answered.content = base::Json{{"kind", "deferred_" + status_name},
                                  {"response", std::move(result.response)},
                                  {"status", status_name}};
    answered.is_error = true;
  }
  return answered;
}

// ---- The session's checks ----

std::string AgentSession::canonical_approval_id(const context::AgentRunState& state, std::string_view id) const {
  const std::string prefix = hitl_run_prefix(kApprovalIdPrefixHead, state);
  if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  return wrapped_tool_call_id(context_, id);
}

std::expected<std::map<std::string, session::ToolApprovalDecision>, AgentHitlError>
AgentSession::canonical_approval_decisions(const context::AgentRunState& state,
                                           std::map<std::string, session::ToolApprovalDecision> approvals) const {
  std::map<std::string, session::ToolApprovalDecision> canonical;
  for (auto& [id, decision] : approvals) {
    auto key = canonical_approval_id(state, id);
    if (canonical.contains(key)) return std::unexpected(AgentHitlError::duplicate_decision(std::move(key)));
    canonical.emplace(std::move(key), std::move(decision));
  }
  return canonical;
}

std::expected<std::map<std::string, session::DeferredToolResult>, AgentHitlError> AgentSession::collect_deferred_results(
    const context::AgentRunState& state, std::vector<session::DeferredToolResult> results) const {
  const std::string prefix = hitl_run_prefix(kDeferredIdPrefixHead, state);
  std::map<std::string, session::DeferredToolResult> collected;
  for (auto& result : results) {
    std::string_view id = result.deferred_id;
    std::string key = id.starts_with(prefix) ? prefix + wrapped_tool_call_id(context_, id.substr(prefix.size()))
                                             : std::string(id);
    if (collected.contains(key)) return std::unexpected(AgentHitlError::duplicate_decision(std::move(key)));
    result.deferred_id = key;
    collected.emplace(std::move(key), std::move(result));
  }
  return collected;
}

std::expected<std::map<std::string, model::ToolReturnPart>, AgentHitlError> AgentSession::pending_deferred_ids(
    const context::AgentRunState& state) const {
  // Only the deferred id is read from the record, and the session id does not enter it.
  const std::string session_id = context_.session_id ? context_.session_id->str() : core::SessionId::generate().str();
  std::map<std::string, model::ToolReturnPart> pending;
  for (const auto& tool_return : state.deferred_tool_returns) {
    const auto record = session::DeferredToolRecord::from_tool_return(session::HitlToolReturn{
        .session_id = session_id,
        .run_id = state.run_id.str(),
        .tool_call_id = tool_return.tool_call_id,
        .tool_name = tool_return.name,
        .metadata = tool_return.metadata,
        .trace_context = &context_.trace_snapshot,
    });
    if (!record) continue;
    if (pending.contains(record->deferred_id)) {
      return std::unexpected(AgentHitlError::duplicate_decision(record->deferred_id));
    }
    pending.emplace(record->deferred_id, tool_return);
  }
  return pending;
}

std::vector<model::ToolReturnPart> AgentSession::pending_hitl_tool_returns() const {
  if (!context_.pending_tool_returns.empty()) return context_.pending_tool_returns;
  if (!last_run_state_) return {};
  auto returns = last_run_state_->pending_approval_tool_returns;
  returns.insert(returns.end(), last_run_state_->deferred_tool_returns.begin(),
                 last_run_state_->deferred_tool_returns.end());
  return returns;
}

std::expected<void, AgentHitlError> AgentSession::validate_hitl_results_for_state(
    const context::AgentRunState& state, const AgentHitlResults& results) const {
  if (state.status != core::RunLifecycle::waiting) {
    return std::unexpected(AgentHitlError::not_waiting(state.run_id.str(), state.status));
  }
  if (state.pending_approval_tool_returns.empty() && state.deferred_tool_returns.empty()) {
    return std::unexpected(AgentHitlError::no_pending_hitl());
  }
  auto approvals = canonical_approval_decisions(state, results.approvals);
  if (!approvals) return base::forward_error(std::move(approvals));
  auto deferred = collect_deferred_results(state, results.deferred_results);
  if (!deferred) return base::forward_error(std::move(deferred));
  std::set<std::string> pending_approvals;
  for (const auto& tool_return : state.pending_approval_tool_returns) pending_approvals.insert(tool_return.tool_call_id);
  const auto pending_deferred = pending_deferred_ids(state);
  if (!pending_deferred) return base::forward_error(pending_deferred);

  for (const auto& [id, decision] : *approvals) {
    if (!pending_approvals.contains(id)) return std::unexpected(AgentHitlError::unknown_approval(id));
  }
  for (const auto& [id, result] : *deferred) {
    if (!pending_deferred->contains(id)) return std::unexpected(AgentHitlError::unknown_deferred(id));
  }
  std::vector<std::string> undecided;
  for (const auto& id : pending_approvals) {
    if (!approvals->contains(id)) undecided.push_back(id);
  }
  if (!undecided.empty()) {
    return std::unexpected(AgentHitlError::missing_decisions(std::string(kMissingApprovalsKind), std::move(undecided)));
  }
  for (const auto& [id, tool_return] : *pending_deferred) {
    if (!deferred->contains(id)) undecided.push_back(id);
  }
  if (!undecided.empty()) {
    return std::unexpected(AgentHitlError::missing_decisions(std::string(kMissingDeferredKind), std::move(undecided)));
  }
  const auto calls = pending_tool_calls_by_id(state);
  for (const auto& [id, decision] : *approvals) {
    const bool approving = std::holds_alternative<session::ApproveTool>(decision.decision);
    if (approving && !calls.contains(id)) return std::unexpected(AgentHitlError::missing_tool_call(id));
  }
  for (auto& [id, result] : *deferred) {
    auto converted = deferred_result_tool_return(pending_deferred->at(id), std::move(result));
    if (!converted) return base::forward_error(std::move(converted));
  }
  return {};
}

tools::ToolDependencyAssembly AgentSession::tool_dependency_assembly(const tools::ToolRegistry& registry,
                                                                     std::string_view tool_name) const {
  return tools::assemble_tool_dependencies_for_name(context_, tool_name, registry.dependency_requirements_for(tool_name),
                                                    context::tool_capability_grant(context_, tool_name));
}

void AgentSession::publish_hitl_decision_diagnostic(const context::AgentRunState& state, const AgentHitlError& error) {
  context_.publish_event(core::AgentEvent(std::string(kHitlDecisionDiagnosticEvent),
                                          error.diagnostic_payload(state.run_id.str())));
}

}  // namespace quorvantis::agent
