#include "quorvantis/agent/durable/hitl_records.hpp"

#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/base/expected.hpp"

namespace quorvantis::agent::durable {

namespace {

session::HitlToolReturn hitl_record_input(std::string_view session_id, std::string_view run_id,
                                          const model::ToolReturnPart& tool_return,
                                          const context::AgentContext& context) {
  return session::HitlToolReturn{.session_id = session_id,
                                 .run_id = run_id,
                                 .tool_call_id = tool_return.tool_call_id,
                                 .tool_name = tool_return.name,
                                 .metadata = tool_return.metadata,
                                 .trace_context = &context.trace_snapshot};
}

}  // namespace

HitlRecords pending_hitl_records(std::string_view session_id, const context::AgentContext& context,
                                 const context::AgentRunState& state, const base::Clock& clock) {
  const std::string run_id = state.run_id.str();
  HitlRecords records;
  for (const auto& tool_return : state.pending_approval_tool_returns) {
    auto record = session::ApprovalRecord::from_tool_return(hitl_record_input(session_id, run_id, tool_return, context),
                                                            clock);
    if (record) records.approvals.push_back(std::move(*record));
  }
  for (const auto& tool_return : state.deferred_tool_returns) {
    auto record = session::DeferredToolRecord::from_tool_return(
        hitl_record_input(session_id, run_id, tool_return, context), clock);
    if (record) records.deferred_tools.push_back(std::move(*record));
  }
  return records;
}

HitlRecords pending_hitl_records_from_context(std::string_view session_id, const context::AgentContext& context,
                                              std::string_view run_id, const base::Clock& clock) {
  HitlRecords records;
  for (const auto& tool_return : context.pending_tool_returns) {
    const auto input = hitl_record_input(session_id, run_id, tool_return, context);
    if (auto record = session::ApprovalRecord::from_tool_return(input, clock)) {
      records.approvals.push_back(std::move(*record));
    }
    if (auto record = session::DeferredToolRecord::from_tool_return(input, clock)) {
      records.deferred_tools.push_back(std::move(*record));
    }
  }
  return records;
}

std::expected<HitlRecords, AgentHitlError> resolved_hitl_records(const AgentSession& waiting_session,
                                                                 const context::AgentRunState& waiting_state,
                                                                 const session::SessionResumeSnapshot& snapshot,
                                                                 const AgentHitlResults& results,
                                                                 const base::Clock& clock) {
  auto decisions = waiting_session.canonical_approval_decisions(waiting_state, results.approvals);
  if (!decisions) return base::forward_error(std::move(decisions));
  auto deferred_results = waiting_session.collect_deferred_results(waiting_state, results.deferred_results);
  if (!deferred_results) return base::forward_error(std::move(deferred_results));

  // One reading of the time for every record and decision.
  const base::ManualClock at_now(clock.now());
  const base::Timestamp now = at_now.now();
  HitlRecords resolved;
  for (const auto& record : snapshot.approvals) {
    auto decision = decisions->find(record.action_id);
    if (decision == decisions->end()) decision = decisions->find(record.approval_id);
    if (decision == decisions->end()) continue;
    if (record.status != session::ApprovalStatus::pending) {
      resolved.approvals.push_back(record);
      continue;
    }
    auto answered = record;
    auto stored = session::ToolApprovalDecision(decision->second).into_approval_decision(at_now);
    answered.status = stored.status;
    answered.decision = std::move(stored);
    answered.updated_at = now;
    resolved.approvals.push_back(std::move(answered));
  }
  for (const auto& record : snapshot.deferred_tools) {
    const auto result = deferred_results->find(record.deferred_id);
    if (result == deferred_results->end()) continue;
    if (session::is_terminal(record.status)) {
      resolved.deferred_tools.push_back(record);
      continue;
    }
    auto answered = record;
    answered.status = result->second.status;
    answered.response = result->second.response;
    for (const auto& [key, value] : result->second.metadata) answered.metadata.insert_or_assign(key, value);
    answered.updated_at = now;
    resolved.deferred_tools.push_back(std::move(answered));
  }
  return resolved;
}

}  // namespace quorvantis::agent::durable
