#include "quorvantis/storage/transactions/background_continuation.hpp"

#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/fields.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/transactions/background_terminal.hpp"

namespace quorvantis::storage::background {

namespace {

using session::BackgroundSubagentRecord;
using session::SessionStoreError;

constexpr std::string_view kMissingEvidence = "artifact result is missing terminal evidence";
constexpr std::string_view kMissingReference = "artifact result is missing its reference";
constexpr std::string_view kArtifactRejected = "background-subagent artifact failed integrity or retention validation";

}  // namespace

session::StoreResult<std::optional<session::RunAdmissionReceipt>> load_run_admission_receipt(
    sqlite::Connection& connection, std::string_view namespace_id, std::string_view idempotency_key,
    std::string_view command_fingerprint) {
  return management::load_admission_receipt(connection, namespace_id, idempotency_key, command_fingerprint);
}

session::StoreResult<std::optional<std::string>> continuation_artifact_content(sqlite::Connection& connection,
                                                                                const BackgroundSubagentRecord& attempt,
                                                                                base::Timestamp now) {
  using Retention = session::DurableBackgroundSubagentRetentionStatus;
  if (attempt.retention_status != Retention::artifact) return std::optional<std::string>();
  if (!attempt.result_ref) return std::unexpected(SessionStoreError::record_conflict(kMissingEvidence));
  const auto& result = *attempt.result_ref;
  if (!result.artifact_ref) {
    return std::unexpected(SessionStoreError::record_conflict(kMissingReference));
  }
  auto artifact = load_artifact_row(connection, *result.artifact_ref);
  if (!artifact) return base::forward_error(std::move(artifact));
  if (!*artifact) return std::unexpected(SessionStoreError::not_found(*result.artifact_ref));
  auto& found = **artifact;
  const bool accepted = found.is_available_at(now) && found.namespace_id == attempt.namespace_id &&
                        found.attempt_id == attempt.attempt_id && found.digest == result.digest.value_or("") &&
                        found.size_bytes == result.size_bytes && attempt.retention_expires_at == found.expires_at;
  if (!accepted) return std::unexpected(SessionStoreError::record_conflict(kArtifactRejected));
  return std::optional(std::move(found.content));
}

bool continuation_receipt_matches_request(const BackgroundSubagentRecord& attempt,
                                          const session::AcquireBackgroundSubagentContinuation& request,
                                          const session::RunAdmissionReceipt& receipt) {
  const auto& admission = request.admission;
  const auto& wanted = admission.run;
  const auto& run = receipt.run;
  const auto& lease = receipt.lease;
  return attempt.validates_continuation_cause_envelope(request.cause, run) && run.session_id == wanted.session_id &&
         run.run_id == wanted.run_id && run.conversation_id == wanted.conversation_id &&
         base::exact_equal(run.input, wanted.input) && run.parent_run_id == wanted.parent_run_id &&
         run.parent_task_id == wanted.parent_task_id && run.trigger_type == wanted.trigger_type &&
         run.profile == wanted.profile && base::exact_equal(run.trace_context, wanted.trace_context) &&
         base::exact_equal(run.metadata, wanted.metadata) && lease.target.session_id == wanted.session_id.str() &&
         lease.target.run_id == wanted.run_id.str() && lease.target.namespace_id == admission.namespace_id &&
         lease.command_fingerprint == admission.command_fingerprint &&
         lease.idempotency_key == admission.idempotency_key;
}

}  // namespace quorvantis::storage::background
