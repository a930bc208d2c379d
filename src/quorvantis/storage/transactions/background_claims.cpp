#include "quorvantis/storage/transactions/background_claims.hpp"

#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::background {

namespace {

using session::DurableRunStatus;

constexpr std::string_view kLoadRun = "SELECT record FROM run_records WHERE session_id = ?1 AND run_id = ?2";

}  // namespace

session::StoreResult<BackgroundClaimConsumerState> background_claim_consumer_state(
    sqlite::Connection& connection, const session::BackgroundSubagentRecord& record,
    const session::DurableBackgroundSubagentDeliveryClaim& claim, base::Timestamp now) {
  if (!claim.continuation_run_id) return BackgroundClaimConsumerState::no_live_consumer();
  const auto& run_id = *claim.continuation_run_id;
  auto text = sqlite::query_optional_text(connection, kLoadRun, std::string_view(record.parent_session_id),
                                          std::string_view(run_id));
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return BackgroundClaimConsumerState::no_live_consumer();
  auto run = sqlite::deserialize_json_record<session::RunRecord>(**text);
  if (!run) return base::forward_error(std::move(run));
  switch (run->status) {
    case DurableRunStatus::completed:
      return BackgroundClaimConsumerState::completed(run_id);
    case DurableRunStatus::failed:
    case DurableRunStatus::cancelled:
      return BackgroundClaimConsumerState::terminated(run_id);
    default:
      break;
  }
  auto lease = management::load_session_admission(connection, record.namespace_id, record.parent_session_id);
  if (!lease) return base::forward_error(std::move(lease));
  if (*lease && (*lease)->target.run_id == run_id && now < (*lease)->lease_expires_at) {
    return BackgroundClaimConsumerState::live_admitted();
  }
  return BackgroundClaimConsumerState::no_live_consumer();
}

bool settle_expired_claim(session::BackgroundSubagentRecord& record, const BackgroundClaimConsumerState& verdict,
                          base::Timestamp now) {
  using Delivery = session::DurableBackgroundSubagentDeliveryStatus;
  switch (verdict.kind()) {
    case BackgroundClaimConsumerState::Kind::LiveAdmitted:
      return false;
    case BackgroundClaimConsumerState::Kind::Completed:
      record.delivery_status = Delivery::delivered;
      record.delivered_claim_id = record.delivery_claim->claim_id;
      record.continuation_run_id = verdict.run_id();
      record.automatic_continuation_suppressed_by_run_id.reset();
      break;
    case BackgroundClaimConsumerState::Kind::Terminated:
      record.delivery_status = Delivery::undelivered;
      record.automatic_continuation_suppressed_by_run_id = verdict.run_id();
      break;
    case BackgroundClaimConsumerState::Kind::NoLiveConsumer:
      record.delivery_status = Delivery::undelivered;
      break;
  }
  record.delivery_claim.reset();
  record.updated_at = now;
  return true;
}

}  // namespace quorvantis::storage::background
