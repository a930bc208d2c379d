#include "quorvantis/session/approval.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <utility>

#include <fmt/format.h>

namespace quorvantis::session {

namespace {

bool control_flow_is(const base::JsonObject& metadata, std::string_view expected) {
  const auto found = metadata.find(kControlFlowKey);
  return found != metadata.end() && found->second.is_string() &&
         found->second.get_ref<const std::string&>() == expected;
}

base::Json copy_or_null(const base::JsonObject& metadata, std::string_view key) {
  const auto found = metadata.find(key);
  return found == metadata.end() ? base::Json() : found->second;
}

base::JsonObject policy_metadata(const HitlToolReturn& input) {
  base::JsonObject metadata;
  if (input.policy != nullptr) metadata.emplace("policy", *input.policy);
  return metadata;
}

}  // namespace

std::string approval_id_for(std::string_view run_id, std::string_view tool_call_id) {
  return fmt::format("approval_{}_{}", run_id, tool_call_id);
}

std::string deferred_id_for(std::string_view run_id, std::string_view tool_call_id) {
  return fmt::format("deferred_{}_{}", run_id, tool_call_id);
}

std::optional<ApprovalRecord> ApprovalRecord::from_tool_return(const HitlToolReturn& input,
                                                               const base::Clock& clock) {
  if (!control_flow_is(input.metadata, kApprovalRequired)) return std::nullopt;
  ApprovalRecord record;
  record.approval_id = approval_id_for(input.run_id, input.tool_call_id);
  record.session_id = std::string(input.session_id);
  record.run_id = std::string(input.run_id);
  record.action_id = std::string(input.tool_call_id);
  record.action_name = std::string(input.tool_name);
  record.request = copy_or_null(input.metadata, kApprovalKey);
  if (const auto found = input.metadata.find(kApprovalToolArgumentsKey); found != input.metadata.end()) {
    record.reviewed_arguments = found->second;
  }
  record.created_at = clock.now();
  record.updated_at = record.created_at;
  if (input.trace_context != nullptr) record.trace_context = *input.trace_context;
  record.metadata = policy_metadata(input);
  return record;
}

std::optional<DeferredToolRecord> DeferredToolRecord::from_tool_return(const HitlToolReturn& input,
                                                                       const base::Clock& clock) {
  if (!control_flow_is(input.metadata, kCallDeferred)) return std::nullopt;
  DeferredToolRecord record;
  record.deferred_id = deferred_id_for(input.run_id, input.tool_call_id);
  record.session_id = std::string(input.session_id);
  record.run_id = std::string(input.run_id);
  record.tool_call_id = std::string(input.tool_call_id);
  record.tool_name = std::string(input.tool_name);
  record.request = copy_or_null(input.metadata, kDeferredKey);
  record.created_at = clock.now();
  record.updated_at = record.created_at;
  if (input.trace_context != nullptr) record.trace_context = *input.trace_context;
  record.metadata = policy_metadata(input);
  return record;
}

ApprovalDecision ToolApprovalDecision::into_approval_decision(const base::Clock& clock) && {
  ApprovalDecision out;
  out.decided_at = clock.now();
  if (auto* approve = std::get_if<ApproveTool>(&decision)) {
    out.status = ApprovalStatus::approved;
    out.decided_by = std::move(approve->decided_by);
    out.reason = std::move(approve->reason);
    out.metadata = std::move(approve->metadata);
    if (approve->override_arguments) out.metadata["override_arguments"] = std::move(*approve->override_arguments);
  } else {
    auto& deny = std::get<DenyTool>(decision);
    out.status = ApprovalStatus::denied;
    out.decided_by = std::move(deny.decided_by);
    out.reason = std::move(deny.reason);
    out.metadata = std::move(deny.metadata);
  }
  return out;
}

bool operator==(const ApprovalRecord& a, const ApprovalRecord& b) {
  const bool reviewed = a.reviewed_arguments.has_value() == b.reviewed_arguments.has_value() &&
                        (!a.reviewed_arguments || base::exact_equal(*a.reviewed_arguments, *b.reviewed_arguments));
  return a.approval_id == b.approval_id && a.revision == b.revision && a.session_id == b.session_id &&
         a.run_id == b.run_id && a.action_id == b.action_id && a.action_name == b.action_name &&
         base::exact_equal(a.request, b.request) && reviewed && a.status == b.status && a.decision == b.decision &&
         a.created_at == b.created_at && a.updated_at == b.updated_at &&
         core::exact_equal(a.trace_context, b.trace_context) && base::exact_equal(a.metadata, b.metadata);
}

bool operator==(const DeferredToolRecord& a, const DeferredToolRecord& b) {
  return a.deferred_id == b.deferred_id && a.revision == b.revision && a.session_id == b.session_id &&
         a.run_id == b.run_id && a.tool_call_id == b.tool_call_id && a.tool_name == b.tool_name &&
         base::exact_equal(a.request, b.request) && a.status == b.status &&
         base::exact_equal(a.response, b.response) && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         core::exact_equal(a.trace_context, b.trace_context) && base::exact_equal(a.metadata, b.metadata);
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::ApprovalDecision);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::ApprovalRecord);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DeferredToolRecord);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DeferredToolResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DeferredToolResults);
