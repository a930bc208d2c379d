#include "quorvantis/session/continuation.hpp"

#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/session/evidence.hpp"

namespace quorvantis::session {

using Error = ContinuationPreparationError;

Error Error::identity_mismatch(std::string detail) {
  return {Kind::IdentityMismatch, fmt::format("continuation snapshot identity mismatch: {}", detail)};
}
Error Error::not_waiting(std::string run_id) { return {Kind::NotWaiting, fmt::format("run {} is not waiting", run_id)}; }
Error Error::no_resumable_checkpoint(std::string run_id) {
  return {Kind::NoResumableCheckpoint, fmt::format("waiting run {} has no resumable checkpoint", run_id)};
}
Error Error::no_pending_hitl_work(std::string run_id) {
  return {Kind::NoPendingHitlWork, fmt::format("waiting run {} has no pending HITL work", run_id)};
}
Error Error::duplicate_decision(std::string_view record_kind, std::string id) {
  return {Kind::DuplicateDecision, fmt::format("duplicate durable {} decision for {}", record_kind, id)};
}
Error Error::missing_terminal_decision(std::string_view record_kind, std::string id) {
  return {Kind::MissingTerminalDecision, fmt::format("missing terminal durable {} decision for {}", record_kind, id)};
}
Error Error::unknown_decision(std::string_view record_kind, std::string id) {
  return {Kind::UnknownDecision, fmt::format("unknown durable {} decision for {}", record_kind, id)};
}
Error Error::decision_reference_mismatch(std::string_view record_kind, std::string id, std::string referenced,
                                         std::string expected) {
  return {Kind::DecisionReferenceMismatch,
          fmt::format("durable {} decision {} references {}; expected {}", record_kind, id, referenced, expected)};
}
Error Error::decision_field_mismatch(std::string_view record_kind, std::string id, std::string_view field_label) {
  return {Kind::DecisionFieldMismatch,
          fmt::format("durable {} decision {} has mismatched {}", record_kind, id, field_label)};
}
Error Error::inconsistent_approval_decision(std::string tool_call_id) {
  return {Kind::InconsistentApprovalDecision,
          fmt::format("inconsistent durable approval decision for {}", tool_call_id)};
}

namespace {

using ContinuationCheck = std::expected<void, Error>;

ContinuationCheck check_metadata_id(const base::JsonObject& metadata, std::string_view key, const std::string& expected) {
  const auto found = metadata.find(key);
  if (found == metadata.end()) return {};
  if (found->second.is_string() && found->second.get_ref<const std::string&>() == expected) return {};
  return std::unexpected(Error::identity_mismatch(fmt::format("context metadata {} does not match {}", key, expected)));
}

struct PendingApprovalEvidence {
  std::string approval_id;
  std::string tool_name;
  base::Json request;
  base::Json reviewed_arguments;
};

bool status_accepts(ApprovalStatus record, ApprovalStatus decision) {
  if (record == decision) return true;
  return (record == ApprovalStatus::expired || record == ApprovalStatus::cancelled) &&
         decision == ApprovalStatus::denied;
}

ContinuationCheck validate_approval_evidence(const context::AgentRunState& state, const std::string& run_id,
                                  const std::vector<ApprovalRecord>& approvals, const std::string& session_id) {
  // Later entries win: a pending tool call replaces a response tool call of the same id.
  std::map<std::string, model::ToolCallPart, std::less<>> calls;
  if (state.latest_response) {
    for (auto& call : state.latest_response->tool_calls()) calls.insert_or_assign(call.id, std::move(call));
  }
  for (const auto& call : state.pending_tool_calls) calls.insert_or_assign(call.id, call);

  // Ordered by tool call id, so the final walk runs in byte order.
  std::map<std::string, PendingApprovalEvidence, std::less<>> evidence;
  for (const auto& pending : state.pending_approval_tool_returns) {
    auto approval_id = approval_id_for(run_id, pending.tool_call_id);
    const auto call = calls.find(pending.tool_call_id);
    if (call == calls.end()) {
      return std::unexpected(Error::identity_mismatch(
          fmt::format("pending approval {} has no matching checkpoint tool call", approval_id)));
    }
    if (call->second.name != pending.name) {
      return std::unexpected(Error::decision_field_mismatch(Error::kApproval, approval_id, "checkpoint tool name"));
    }
    const auto request = pending.metadata.find(kApprovalKey);
    const auto reviewed = pending.metadata.find(kApprovalToolArgumentsKey);
    if (reviewed == pending.metadata.end()) {
      return std::unexpected(Error::decision_field_mismatch(Error::kApproval, approval_id, "reviewed tool arguments"));
    }
    if (!base::exact_equal(reviewed->second, call->second.arguments.execution_value())) {
      return std::unexpected(
          Error::decision_field_mismatch(Error::kApproval, approval_id, "checkpoint tool arguments"));
    }
    PendingApprovalEvidence item{std::move(approval_id), pending.name,
                                 request == pending.metadata.end() ? base::Json() : request->second, reviewed->second};
    if (!evidence.emplace(pending.tool_call_id, std::move(item)).second) {
      return std::unexpected(Error::duplicate_decision(Error::kPendingApproval, pending.tool_call_id));
    }
  }

  std::map<std::string_view, const ApprovalRecord*, std::less<>> records;
  for (const auto& record : approvals) {
    if (record.session_id != session_id || record.run_id != run_id) {
      return std::unexpected(Error::identity_mismatch(
          fmt::format("approval {} does not belong to the source run", record.approval_id)));
    }
    const auto found = evidence.find(record.action_id);
    if (found == evidence.end()) return std::unexpected(Error::unknown_decision(Error::kApproval, record.action_id));
    if (found->second.approval_id != record.approval_id) {
      return std::unexpected(Error::decision_field_mismatch(Error::kApproval, record.action_id, "approval id"));
    }
    if (!records.emplace(record.action_id, &record).second) {
      return std::unexpected(Error::duplicate_decision(Error::kApproval, record.action_id));
    }
  }

  for (const auto& [tool_call_id, item] : evidence) {
    const auto found = records.find(tool_call_id);
    if (found == records.end()) return std::unexpected(Error::missing_terminal_decision(Error::kApproval, tool_call_id));
    const ApprovalRecord& record = *found->second;
    if (record.action_name != item.tool_name) {
      return std::unexpected(Error::decision_field_mismatch(Error::kApproval, record.approval_id, "action name"));
    }
    if (!base::exact_equal(record.request, item.request)) {
      return std::unexpected(Error::decision_field_mismatch(Error::kApproval, record.approval_id, "request"));
    }
    if (!record.reviewed_arguments || !base::exact_equal(*record.reviewed_arguments, item.reviewed_arguments)) {
      return std::unexpected(
          Error::decision_field_mismatch(Error::kApproval, record.approval_id, "durable reviewed tool arguments"));
    }
    if (record.status == ApprovalStatus::pending || !record.decision) {
      return std::unexpected(Error::missing_terminal_decision(Error::kApproval, tool_call_id));
    }
    if (!status_accepts(record.status, record.decision->status)) {
      return std::unexpected(Error::inconsistent_approval_decision(tool_call_id));
    }
  }
  return {};
}

bool is_finished(ExecutionStatus status) {
  return status == ExecutionStatus::completed || status == ExecutionStatus::failed ||
         status == ExecutionStatus::cancelled;
}

ContinuationCheck validate_deferred_evidence(const context::AgentRunState& state, const std::string& run_id,
                                  const std::vector<DeferredToolRecord>& deferred, const std::string& session_id) {
  std::map<std::string, std::string, std::less<>> expected;
  for (const auto& ret : state.deferred_tool_returns) {
    expected.insert_or_assign(deferred_id_for(run_id, ret.tool_call_id), ret.tool_call_id);
  }
  std::map<std::string_view, const DeferredToolRecord*, std::less<>> records;
  for (const auto& record : deferred) {
    if (record.session_id != session_id || record.run_id != run_id) {
      return std::unexpected(Error::identity_mismatch(
          fmt::format("deferred record {} does not belong to the source run", record.deferred_id)));
    }
    if (!records.emplace(record.deferred_id, &record).second) {
      return std::unexpected(Error::duplicate_decision(Error::kDeferred, record.deferred_id));
    }
  }
  for (const auto& [deferred_id, tool_call_id] : expected) {
    const auto found = records.find(deferred_id);
    if (found == records.end()) return std::unexpected(Error::missing_terminal_decision(Error::kDeferred, deferred_id));
    if (found->second->tool_call_id != tool_call_id) {
      return std::unexpected(
          Error::decision_reference_mismatch(Error::kDeferred, deferred_id, found->second->tool_call_id, tool_call_id));
    }
    if (!is_finished(found->second->status)) {
      return std::unexpected(Error::missing_terminal_decision(Error::kDeferred, deferred_id));
    }
  }
  for (const auto& [deferred_id, record] : records) {
    if (!expected.contains(deferred_id)) {
      return std::unexpected(Error::unknown_decision(Error::kDeferred, std::string(deferred_id)));
    }
  }
  return {};
}

}  // namespace

std::expected<void, ContinuationPreparationError> validate_snapshot_identity(const SessionResumeSnapshot& snapshot) {
  const auto& run = snapshot.run;
  const auto& run_id = run.run_id.str();
  const auto& conversation_id = run.conversation_id.str();
  const auto mismatch = [](std::string detail) { return std::unexpected(Error::identity_mismatch(std::move(detail))); };
  if (run.session_id != snapshot.session.session_id) {
    return mismatch(fmt::format("session {} does not own run {}", snapshot.session.session_id.str(), run_id));
  }
  const auto& state = snapshot.state;
  if (state.run_id && *state.run_id != run.run_id) return mismatch(fmt::format("context run does not match {}", run_id));
  if (state.conversation_id && *state.conversation_id != run.conversation_id) {
    return mismatch(fmt::format("context conversation does not match {}", conversation_id));
  }
  if (auto ok = check_metadata_id(state.metadata, kDurableSessionIdKey, snapshot.session.session_id.str()); !ok) {
    return ok;
  }
  if (auto ok = check_metadata_id(state.metadata, kDurableRunIdKey, run_id); !ok) return ok;
  if (!snapshot.latest_checkpoint) return {};
  const auto& checkpoint = *snapshot.latest_checkpoint;
  if (checkpoint.run_id != run.run_id) return mismatch(fmt::format("checkpoint run does not match {}", run_id));
  if (checkpoint.state.run_id != run.run_id) {
    return mismatch(fmt::format("checkpoint state run does not match {}", run_id));
  }
  if (checkpoint.conversation_id != run.conversation_id) {
    return mismatch(fmt::format("checkpoint conversation does not match {}", conversation_id));
  }
  if (checkpoint.state.conversation_id != run.conversation_id) {
    return mismatch(fmt::format("checkpoint state conversation does not match {}", conversation_id));
  }
  if (checkpoint.node != checkpoint.resume.node || checkpoint.run_step != checkpoint.resume.run_step ||
      checkpoint.run_step != checkpoint.state.run_step) {
    return mismatch("checkpoint boundary metadata does not match checkpoint state");
  }
  return {};
}

std::expected<PreparedContinuation, ContinuationPreparationError> PreparedContinuation::ordinary(
    SessionResumeSnapshot snapshot) {
  if (auto ok = validate_snapshot_identity(snapshot); !ok) return base::forward_error(std::move(ok));
  return PreparedContinuation{std::move(snapshot), PreparedContinuationKind::Ordinary};
}

std::expected<PreparedContinuation, ContinuationPreparationError> PreparedContinuation::waiting_hitl(
    SessionResumeSnapshot snapshot) {
  if (auto ok = validate_snapshot_identity(snapshot); !ok) return base::forward_error(std::move(ok));
  const auto& run_id = snapshot.run.run_id.str();
  if (snapshot.run.status != DurableRunStatus::waiting) return std::unexpected(Error::not_waiting(run_id));
  if (!snapshot.latest_checkpoint) return std::unexpected(Error::no_resumable_checkpoint(run_id));
  auto& state = snapshot.latest_checkpoint->state;
  state.status = core::RunLifecycle::waiting;
  if (state.pending_approval_tool_returns.empty() && state.deferred_tool_returns.empty()) {
    return std::unexpected(Error::no_pending_hitl_work(run_id));
  }
  const auto& session_id = snapshot.run.session_id.str();
  if (auto ok = validate_approval_evidence(state, run_id, snapshot.approvals, session_id); !ok) {
    return base::forward_error(std::move(ok));
  }
  if (auto ok = validate_deferred_evidence(state, run_id, snapshot.deferred_tools, session_id); !ok) {
    return base::forward_error(std::move(ok));
  }
  return PreparedContinuation{std::move(snapshot), PreparedContinuationKind::WaitingHitl};
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::SessionResumeSnapshot);
