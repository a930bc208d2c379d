#include "quorvantis/session/background.hpp"

#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/session/digest.hpp"
#include "quorvantis/session/run_record.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableBackgroundSubagentOwnerLease);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableBackgroundSubagentResultRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableBackgroundSubagentDeliveryClaim);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::BackgroundSubagentRecord);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::BackgroundSubagentArtifact);

namespace quorvantis::session {

namespace {

using Execution = DurableBackgroundSubagentExecutionStatus;
using Delivery = DurableBackgroundSubagentDeliveryStatus;
using Retention = DurableBackgroundSubagentRetentionStatus;

bool lease_well_formed(const DurableBackgroundSubagentOwnerLease& lease) {
  return !lease.host_instance_id.empty() && lease.fencing_generation != 0 &&
         lease.lease_expires_at > lease.heartbeat_at;
}

// A metadata value that is exactly this string.
bool holds_string(const base::JsonObject& metadata, std::string_view key, std::string_view expected) {
  const auto found = metadata.find(key);
  return found != metadata.end() && found->second.is_string() &&
         found->second.get_ref<const std::string&>() == expected;
}

const core::TraceContext& trace_or_empty(const std::optional<core::TraceContext>& trace) {
  static const core::TraceContext kEmpty{};
  return trace ? *trace : kEmpty;
}

std::optional<std::string> result_digest_of(const BackgroundSubagentRecord& record) {
  return record.result_ref ? record.result_ref->digest : std::nullopt;
}

std::uint64_t result_size_of(const BackgroundSubagentRecord& record) {
  return record.result_ref ? record.result_ref->size_bytes : 0;
}

template <class T>
void optional_value(base::Writer& w, std::string_view key, const std::optional<T>& value) {
  w.key(key);
  if (value) {
    w.write(*value);
  } else {
    w.null();
  }
}

}  // namespace

bool is_terminal(DurableBackgroundSubagentExecutionStatus status) {
  return status == Execution::completed || status == Execution::failed || status == Execution::cancelled;
}

std::string background_subagent_result_digest(std::optional<std::string_view> content,
                                              std::optional<std::string_view> error) {
  using namespace std::string_view_literals;
  if (content) return domain_digest(kResultDigestDomain, {"content\0"sv, *content});
  if (error) return domain_digest(kResultDigestDomain, {"error\0"sv, *error});
  return domain_digest(kResultDigestDomain, {"empty\0"sv});
}

std::expected<std::string, std::string> background_subagent_input_digest(const std::vector<InputPart>& input) {
  auto text = base::try_to_json_text(input);
  if (!text) return base::forward_error(std::move(text));
  return domain_digest(kInputDigestDomain, *text);
}

bool BackgroundSubagentArtifact::is_valid() const {
  return !artifact_ref.empty() && !namespace_id.empty() &&
         digest == background_subagent_result_digest(content, std::nullopt) && size_bytes == content.size() &&
         expires_at > created_at;
}

bool BackgroundSubagentArtifact::is_available_at(base::Timestamp now) const { return is_valid() && expires_at > now; }

bool BackgroundSubagentRecord::is_valid_acceptance() const {
  const auto& lease = owner_lease;
  return execution_status == Execution::accepted && lease_well_formed(lease) && accepted_at == lease.heartbeat_at &&
         updated_at == accepted_at && !child_run_id && !result_ref && !failure_category && !cancellation_reason &&
         !delivery_claim && !delivered_claim_id && !continuation_run_id &&
         !automatic_continuation_suppressed_by_run_id && !retention_expires_at && !terminal_at &&
         delivery_status == Delivery::undelivered && retention_status == Retention::inline_;
}

bool BackgroundSubagentRecord::is_valid_terminal() const {
  if (!is_terminal(execution_status) || !lease_well_formed(owner_lease)) return false;
  if (!result_ref || delivery_status != Delivery::undelivered || delivery_claim || delivered_claim_id ||
      continuation_run_id || automatic_continuation_suppressed_by_run_id) {
    return false;
  }
  if (retention_status == Retention::expired) {
    // Only the digest and the size of an expired result remain.
    if (retention_expires_at || result_ref->content || result_ref->error || result_ref->artifact_ref) return false;
  } else if (!retention_expires_at || !(*retention_expires_at > updated_at)) {
    return false;
  }
  if (!terminal_at || *terminal_at != updated_at || updated_at < accepted_at) return false;
  switch (execution_status) {
    case Execution::completed:
      return !failure_category && !cancellation_reason;
    case Execution::failed:
      return !cancellation_reason;
    default:
      return true;
  }
}

bool BackgroundSubagentRecord::delivery_claimable_at(base::Timestamp now) const {
  if (!is_terminal(execution_status)) return false;
  switch (delivery_status) {
    case Delivery::undelivered:
      return true;
    case Delivery::claimed:
      return delivery_claim && delivery_claim->deadline <= now;
    case Delivery::delivered:
      return false;
  }
  return false;
}

std::string BackgroundSubagentRecord::continuation_outcome(std::optional<std::string_view> artifact_content) const {
  if (retention_status == Retention::expired) {
    const auto digest = result_digest_of(*this);
    return fmt::format("Retained background result content expired (digest: {}, logical_size_bytes: {}).",
                       digest ? *digest : "unknown", result_size_of(*this));
  }
  if (artifact_content) return std::string(*artifact_content);
  if (result_ref && result_ref->content) return *result_ref->content;
  if (result_ref && result_ref->error) return *result_ref->error;
  return fmt::format("Background subagent finished with status {}.", base::enum_name(execution_status));
}

std::string BackgroundSubagentRecord::continuation_text(std::optional<std::string_view> artifact_content) const {
  return fmt::format("Background subagent result (subagent: {}, agent_id: {}, attempt_id: {}, child_run_id: {}):\n\n{}",
                     subagent_name, agent_id, attempt_id, child_run_id ? *child_run_id : "unknown",
                     continuation_outcome(artifact_content));
}

bool BackgroundSubagentRecord::validates_continuation_run(const RunRecord& run) const {
  if (run.session_id.view() != parent_session_id) return false;
  if (run.status != DurableRunStatus::queued) return false;
  if (!run.parent_run_id || run.parent_run_id->view() != parent_run_id) return false;
  if (run.trigger_type != kAsyncSubagentResultTrigger) return false;
  if (run.profile != profile) return false;
  if (!holds_string(run.metadata, kAsyncSubagentAttemptIdKey, attempt_id) ||
      !holds_string(run.metadata, kAsyncSubagentAgentIdKey, agent_id) ||
      !holds_string(run.metadata, kAsyncSubagentParentRunIdKey, parent_run_id)) {
    return false;
  }
  if (child_run_id ? !holds_string(run.metadata, kAsyncSubagentChildRunIdKey, *child_run_id)
                   : run.metadata.contains(kAsyncSubagentChildRunIdKey)) {
    return false;
  }
  return core::exact_equal(run.trace_context, trace_or_empty(trace_context));
}

bool BackgroundSubagentRecord::validates_continuation_cause_envelope(const BackgroundSubagentContinuationCause& cause,
                                                                     const RunRecord& run) const {
  const auto input_digest = background_subagent_input_digest(run.input);
  return input_digest && validates_continuation_run(run) && cause.attempt_id == attempt_id &&
         cause.agent_id == agent_id && cause.parent_session_id == parent_session_id &&
         cause.parent_run_id == parent_run_id && cause.child_run_id == child_run_id &&
         cause.result_digest == result_digest_of(*this) && cause.result_size_bytes == result_size_of(*this) &&
         core::exact_equal(cause.trace_context, trace_or_empty(trace_context)) &&
         cause.input_digest == *input_digest;
}

bool BackgroundSubagentRecord::validates_continuation_cause(const BackgroundSubagentContinuationCause& cause,
                                                            const RunRecord& run,
                                                            std::optional<std::string_view> artifact_content) const {
  if (artifact_content.has_value() != (retention_status == Retention::artifact)) return false;
  if (!validates_continuation_cause_envelope(cause, run) || run.input.size() != 1) return false;
  const auto* text = std::get_if<input::Text>(&run.input.front());
  return text != nullptr && text->metadata.empty() && text->text == continuation_text(artifact_content);
}

std::expected<std::string, std::string> BackgroundSubagentTerminalCommit::canonical_json() const {
  const auto& r = record;
  base::Writer w;
  w.begin_object();
  w.key("schema_version");
  w.value(r.schema_version);
  w.key("attempt_id");
  w.value(r.attempt_id);
  w.key("agent_id");
  w.value(r.agent_id);
  optional_value(w, "linked_task_id", r.linked_task_id);
  w.key("subagent_name");
  w.value(r.subagent_name);
  w.key("namespace_id");
  w.value(r.namespace_id);
  w.key("parent_session_id");
  w.value(r.parent_session_id);
  w.key("parent_run_id");
  w.value(r.parent_run_id);
  optional_value(w, "child_run_id", r.child_run_id);
  w.key("profile");
  w.value(r.profile);
  w.key("owner_host_instance_id");
  w.value(r.owner_lease.host_instance_id);
  w.key("owner_fencing_generation");
  w.value(r.owner_lease.fencing_generation);
  w.key("execution_status");
  w.write(r.execution_status);
  optional_value(w, "result_ref", r.result_ref);
  optional_value(w, "failure_category", r.failure_category);
  optional_value(w, "cancellation_reason", r.cancellation_reason);
  w.key("initial_retention_status");
  w.write(r.retention_status);
  optional_value(w, "initial_retention_expires_at", r.retention_expires_at);
  optional_value(w, "trace_context", r.trace_context);
  w.key("accepted_at");
  w.write(r.accepted_at);
  optional_value(w, "terminal_at", r.terminal_at);
  w.key("updated_at");
  w.write(r.updated_at);
  optional_value(w, "artifact", artifact);
  w.end_object();
  if (w.failure()) return std::unexpected(*w.failure());
  return w.take();
}

std::expected<std::string, std::string> BackgroundSubagentTerminalCommit::canonical_fingerprint() const {
  auto text = canonical_json();
  if (!text) return text;
  return domain_digest(kTerminalFingerprintDomain, *text);
}

std::expected<BackgroundSubagentContinuationCause, std::string> BackgroundSubagentContinuationCause::create(
    const BackgroundSubagentRecord& record, const std::vector<InputPart>& input) {
  auto input_digest = background_subagent_input_digest(input);
  if (!input_digest) return base::forward_error(std::move(input_digest));
  return BackgroundSubagentContinuationCause{
      .attempt_id = record.attempt_id,
      .agent_id = record.agent_id,
      .parent_session_id = record.parent_session_id,
      .parent_run_id = record.parent_run_id,
      .input_digest = std::move(*input_digest),
      .child_run_id = record.child_run_id,
      .result_digest = result_digest_of(record),
      .trace_context = trace_or_empty(record.trace_context),
      .result_size_bytes = result_size_of(record),
  };
}

}  // namespace quorvantis::session
