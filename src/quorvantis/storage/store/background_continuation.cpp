// A finished background result carried into its parent session by a new run: the run is admitted
// and the result marked delivered to it in one transaction, or neither happens. The same request
// again answers with the stored admission, so a host that lost the answer can ask again.

#include <string>
#include <utility>

#include "quorvantis/storage/transactions/background_continuation.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/background_records.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::AcquireBackgroundSubagentContinuation;
using session::BackgroundSubagentContinuationCause;
using session::BackgroundSubagentContinuationReceipt;
using session::BackgroundSubagentRecord;
using session::SessionStoreError;
using Delivery = session::DurableBackgroundSubagentDeliveryStatus;

constexpr std::string_view kCauseMismatch = "background continuation cause does not match its durable result";
constexpr std::string_view kAlreadyTaken = "background result was already claimed or delivered";
constexpr std::string_view kStoredReceiptMismatch = "stored continuation receipt does not match the causal request";
constexpr std::string_view kCannotAdmitContinuation = "background result cannot admit this continuation";
constexpr std::string_view kSourceMoved = "background continuation source no longer matches the session head";
constexpr std::string_view kLostBinding = "admitted continuation receipt lost causal input binding";

StoreResult<BackgroundSubagentContinuationCause> cause_of(const BackgroundSubagentRecord& attempt,
                                                          const session::RunRecord& run) {
  auto cause = BackgroundSubagentContinuationCause::create(attempt, run.input);
  if (!cause) return std::unexpected(SessionStoreError::failed(std::move(cause.error())));
  return std::move(*cause);
}

// A claimed or delivered result: only the repeat of the admission that took it is answered.
StoreResult<BackgroundSubagentContinuationReceipt> repeat_continuation(sqlite::Connection& connection,
                                                                       BackgroundSubagentRecord attempt,
                                                                       const AcquireBackgroundSubagentContinuation& request) {
  const auto& admission = request.admission;
  const bool same_delivery =
      attempt.continuation_run_id == admission.run.run_id.str() &&
      (attempt.delivered_claim_id == request.delivery_claim_id ||
       (attempt.delivery_claim && attempt.delivery_claim->claim_id == request.delivery_claim_id));
  if (!same_delivery) return std::unexpected(SessionStoreError::record_conflict(kAlreadyTaken));
  auto stored = background::load_run_admission_receipt(connection, admission.namespace_id, admission.idempotency_key,
                                                       admission.command_fingerprint);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::unexpected(SessionStoreError::not_found(request.delivery_claim_id));
  auto receipt = std::move(**stored);
  receipt.idempotent_replay = true;
  if (!background::continuation_receipt_matches_request(attempt, request, receipt)) {
    return std::unexpected(SessionStoreError::record_conflict(kStoredReceiptMismatch));
  }
  auto cause = cause_of(attempt, receipt.run);
  if (!cause) return base::forward_error(std::move(cause));
  return BackgroundSubagentContinuationReceipt{
      .admission = std::move(receipt), .cause = std::move(*cause), .attempt = std::move(attempt)};
}

StoreResult<BackgroundSubagentContinuationReceipt> acquire_background_subagent_continuation_sync(
    sqlite::Connection& connection, const base::Clock& clock, const AcquireBackgroundSubagentContinuation& request) {
  auto stored = background::load_background_record(connection, request.attempt_id);
  if (!stored) return base::forward_error(std::move(stored));
  auto& attempt = *stored;
  const auto& admission = request.admission;
  if (request.cause.attempt_id != request.attempt_id || attempt.automatic_continuation_suppressed_by_run_id ||
      !attempt.validates_continuation_cause_envelope(request.cause, admission.run)) {
    return std::unexpected(SessionStoreError::record_conflict(kCauseMismatch));
  }
  if (attempt.delivery_status != Delivery::undelivered) {
    return repeat_continuation(connection, std::move(attempt), request);
  }

  const auto now = clock.now();
  auto content = background::continuation_artifact_content(connection, attempt, now);
  if (!content) return base::forward_error(std::move(content));
  const std::optional<std::string_view> artifact_content =
      *content ? std::optional<std::string_view>(**content) : std::nullopt;
  const bool admissible = attempt.parent_session_id == admission.run.session_id.str() &&
                          attempt.namespace_id == admission.namespace_id &&
                          attempt.validates_continuation_cause(request.cause, admission.run, artifact_content) &&
                          !request.delivery_claim_id.empty() && now < request.delivery_deadline &&
                          attempt.delivery_claimable_at(now);
  if (!admissible) return std::unexpected(SessionStoreError::record_conflict(kCannotAdmitContinuation));
  auto session = records::load_session_record(connection, attempt.parent_session_id);
  if (!session) return base::forward_error(std::move(session));
  if (admission.run.restore_from_run_id != session->head_run_id) {
    return std::unexpected(SessionStoreError::record_conflict(kSourceMoved));
  }

  auto receipt = management::acquire_run_admission_in_transaction(connection, clock, admission);
  if (!receipt) return base::forward_error(std::move(receipt));
  if (!background::continuation_receipt_matches_request(attempt, request, *receipt)) {
    return std::unexpected(SessionStoreError::record_conflict(kLostBinding));
  }
  attempt.delivery_status = Delivery::delivered;
  attempt.delivery_claim.reset();
  attempt.delivered_claim_id = request.delivery_claim_id;
  attempt.continuation_run_id = receipt->run.run_id.str();
  attempt.updated_at = clock.now();
  if (auto saved = background::save_background_record(connection, attempt, false); !saved) {
    return base::forward_error(std::move(saved));
  }
  auto cause = cause_of(attempt, receipt->run);
  if (!cause) return base::forward_error(std::move(cause));
  return BackgroundSubagentContinuationReceipt{
      .admission = std::move(*receipt), .cause = std::move(*cause), .attempt = std::move(attempt)};
}

}  // namespace

StoreFuture<BackgroundSubagentContinuationReceipt> SqliteSessionStore::acquire_background_subagent_continuation(
    AcquireBackgroundSubagentContinuation request) {
  auto work = immediate([request = std::move(request), clock = clock_](sqlite::Connection& connection) {
    return acquire_background_subagent_continuation_sync(connection, *clock, request);
  });
  co_return co_await run_tracked(std::move(work));
}

}  // namespace quorvantis::storage
