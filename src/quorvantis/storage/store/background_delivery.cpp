// Delivery of a finished background result to its parent: a claim for a limited time, then an
// acknowledgement or a release. An expired claim is taken over only once the store knows what
// became of the continuation run it named; a takeover that finds that run finished stores what it
// learned and still refuses the new claim.
#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/background_records.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/transactions/background_claims.hpp"

namespace quorvantis::storage {

namespace {

using background::BackgroundClaimConsumerState;
using session::BackgroundSubagentRecord;
using session::DurableBackgroundSubagentDeliveryClaim;
using session::SessionStoreError;
using Delivery = session::DurableBackgroundSubagentDeliveryStatus;

constexpr std::string_view kLiveConsumer = "live admitted consumer still owns the background delivery claim";
constexpr std::string_view kCompletedConsumer = "completed consumer already delivered the background result";
constexpr std::string_view kTerminatedConsumer = "terminated consumer released the background delivery claim";
constexpr std::string_view kNotClaimable = "background result delivery is not claimable";
constexpr std::string_view kDeliveredByAnother = "background result was delivered by another claim";
constexpr std::string_view kClaimMismatch = "background delivery claim mismatch";
constexpr std::string_view kNoMatchingClaim = "terminated consumer has no matching background delivery claim";
constexpr std::string_view kNotOwningConsumer = "terminated consumer does not own the claim or is not terminal";

bool holds_claim(const BackgroundSubagentRecord& record, std::string_view claim_id) {
  return record.delivery_status == Delivery::claimed && record.delivery_claim &&
         record.delivery_claim->claim_id == claim_id;
}

StoreResult<BackgroundSubagentRecord> saved(sqlite::Connection& connection, BackgroundSubagentRecord record) {
  if (auto stored = background::save_background_record(connection, record, false); !stored) {
    return base::forward_error(std::move(stored));
  }
  return record;
}

// What a takeover of an expired claim comes to.
struct Takeover {
  enum class Outcome { Claim, Refuse, SettleThenRefuse };
  Outcome outcome = Outcome::Claim;
  std::string_view refusal{};
};

// Judges the expired claim the record holds by its continuation run, settling the record in place
// when that run has finished.
StoreResult<Takeover> take_over(sqlite::Connection& connection, BackgroundSubagentRecord& record,
                                base::Timestamp now) {
  auto verdict = background::background_claim_consumer_state(connection, record, *record.delivery_claim, now);
  if (!verdict) return base::forward_error(std::move(verdict));
  switch (verdict->kind()) {
    case BackgroundClaimConsumerState::Kind::LiveAdmitted:
      return Takeover{Takeover::Outcome::Refuse, kLiveConsumer};
    case BackgroundClaimConsumerState::Kind::Completed:
      background::settle_expired_claim(record, *verdict, now);
      return Takeover{Takeover::Outcome::SettleThenRefuse, kCompletedConsumer};
    case BackgroundClaimConsumerState::Kind::Terminated:
      background::settle_expired_claim(record, *verdict, now);
      return Takeover{Takeover::Outcome::SettleThenRefuse, kTerminatedConsumer};
    case BackgroundClaimConsumerState::Kind::NoLiveConsumer:
      break;
  }
  return Takeover{};
}

// Opens its own transaction: a takeover that settles the old claim commits the settlement and
// still reports the refusal.
StoreResult<BackgroundSubagentRecord> claim_background_subagent_delivery_sync(
    sqlite::Connection& connection, base::Timestamp now, const std::string& attempt_id,
    const DurableBackgroundSubagentDeliveryClaim& claim) {
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  auto stored = background::load_background_record(connection, attempt_id);
  if (!stored) return stored;
  auto& record = *stored;
  const bool claimed = record.delivery_status == Delivery::claimed && record.delivery_claim.has_value();
  if (claimed && *record.delivery_claim == claim) {
    if (auto committed = transaction->commit(); !committed) return base::forward_error(std::move(committed));
    return stored;
  }
  if (claimed && record.delivery_claim->deadline <= now) {
    auto takeover = take_over(connection, record, now);
    if (!takeover) return base::forward_error(std::move(takeover));
    if (takeover->outcome == Takeover::Outcome::Refuse) {
      return std::unexpected(SessionStoreError::record_conflict(takeover->refusal));
    }
    if (takeover->outcome == Takeover::Outcome::SettleThenRefuse) {
      if (auto settled = saved(connection, std::move(record)); !settled) return settled;
      if (auto committed = transaction->commit(); !committed) return base::forward_error(std::move(committed));
      return std::unexpected(SessionStoreError::record_conflict(takeover->refusal));
    }
  }
  if (!record.delivery_claimable_at(now)) {
    return std::unexpected(SessionStoreError::record_conflict(kNotClaimable));
  }
  record.delivery_status = Delivery::claimed;
  record.delivery_claim = claim;
  record.updated_at = now;
  auto result = saved(connection, std::move(record));
  if (!result) return result;
  if (auto committed = transaction->commit(); !committed) return base::forward_error(std::move(committed));
  return result;
}

StoreResult<BackgroundSubagentRecord> acknowledge_background_subagent_delivery_sync(sqlite::Connection& connection,
                                                                                   const base::Clock& clock,
                                                                                   const std::string& attempt_id,
                                                                                   const std::string& claim_id) {
  auto stored = background::load_background_record(connection, attempt_id);
  if (!stored) return stored;
  auto& record = *stored;
  if (holds_claim(record, claim_id)) {
    // The deadline is not consulted: a claim nobody took over may still be acknowledged.
    record.delivery_status = Delivery::delivered;
    record.continuation_run_id = record.delivery_claim->continuation_run_id;
    record.delivered_claim_id = claim_id;
    record.delivery_claim.reset();
    record.automatic_continuation_suppressed_by_run_id.reset();
    record.updated_at = clock.now();
    return saved(connection, std::move(record));
  }
  if (record.delivery_status == Delivery::delivered) {
    if (record.delivered_claim_id == claim_id) return stored;
    return std::unexpected(SessionStoreError::record_conflict(kDeliveredByAnother));
  }
  return std::unexpected(SessionStoreError::record_conflict(kClaimMismatch));
}

StoreResult<BackgroundSubagentRecord> release_background_subagent_delivery_sync(
    sqlite::Connection& connection, const base::Clock& clock, const std::string& attempt_id,
    const std::string& claim_id, const std::optional<std::string>& terminated_consumer_run_id) {
  auto stored = background::load_background_record(connection, attempt_id);
  if (!stored) return stored;
  auto& record = *stored;
  if (holds_claim(record, claim_id)) {
    const auto now = clock.now();
    if (terminated_consumer_run_id) {
      // Only the claim's own continuation run, once failed or cancelled, releases it with a
      // suppression.
      const auto& claim = *record.delivery_claim;
      if (claim.continuation_run_id != terminated_consumer_run_id) {
        return std::unexpected(SessionStoreError::record_conflict(kNotOwningConsumer));
      }
      auto verdict = background::background_claim_consumer_state(connection, record, claim, now);
      if (!verdict) return base::forward_error(std::move(verdict));
      if (*verdict != BackgroundClaimConsumerState::terminated(*terminated_consumer_run_id)) {
        return std::unexpected(SessionStoreError::record_conflict(kNotOwningConsumer));
      }
      record.automatic_continuation_suppressed_by_run_id = terminated_consumer_run_id;
    }
    record.delivery_status = Delivery::undelivered;
    record.delivery_claim.reset();
    record.updated_at = now;
    return saved(connection, std::move(record));
  }
  if (record.delivery_status == Delivery::undelivered) {
    if (terminated_consumer_run_id) {
      return std::unexpected(SessionStoreError::record_conflict(kNoMatchingClaim));
    }
    return stored;
  }
  return std::unexpected(SessionStoreError::record_conflict(kClaimMismatch));
}

}  // namespace

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::claim_background_subagent_delivery(
    const std::string& attempt_id, DurableBackgroundSubagentDeliveryClaim claim) {
  // Read before the lock: a claim that waited for it judges deadlines by when it was asked.
  const auto now = clock_->now();
  auto work = [attempt_id = attempt_id, claim = std::move(claim), now](sqlite::Connection& connection) {
    return claim_background_subagent_delivery_sync(connection, now, attempt_id, claim);
  };
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::acknowledge_background_subagent_delivery(
    const std::string& attempt_id, const std::string& claim_id) {
  auto work = immediate([attempt_id = attempt_id, claim_id = claim_id, clock = clock_](sqlite::Connection& connection) {
    return acknowledge_background_subagent_delivery_sync(connection, *clock, attempt_id, claim_id);
  });
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::release_background_subagent_delivery(
    const std::string& attempt_id, const std::string& claim_id, std::optional<std::string> terminated_consumer_run_id) {
  auto work = immediate([attempt_id = attempt_id, claim_id = claim_id, run_id = std::move(terminated_consumer_run_id),
                         clock = clock_](sqlite::Connection& connection) {
    return release_background_subagent_delivery_sync(connection, *clock, attempt_id, claim_id, run_id);
  });
  co_return co_await run_tracked(std::move(work));
}

}  // namespace quorvantis::storage
