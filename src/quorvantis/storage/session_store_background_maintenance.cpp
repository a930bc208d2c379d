// The two maintenance passes over a namespace's background attempts, both judged by the caller's
// time: reconciliation fails attempts whose owner vanished and settles delivery claims whose
// deadline passed; retention expiry strips results whose time is up. Each pass is one transaction,
// so a pass stores all of its changes or none.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/storage/background_claims.hpp"
#include "quorvantis/storage/background_records.hpp"
#include "quorvantis/storage/background_terminal.hpp"
#include "quorvantis/storage/codec.hpp"
#include "quorvantis/storage/column_time.hpp"
#include "quorvantis/storage/session_store.hpp"
#include "quorvantis/storage/statements.hpp"

namespace quorvantis::storage {

namespace {

using session::BackgroundSubagentRecord;
using session::SessionStoreError;
using Execution = session::DurableBackgroundSubagentExecutionStatus;
using Delivery = session::DurableBackgroundSubagentDeliveryStatus;
using Retention = session::DurableBackgroundSubagentRetentionStatus;

constexpr std::string_view kHostProcessLost = "host_process_lost";
constexpr std::string_view kInterrupted = "in-process background execution was interrupted by host restart";
constexpr auto kOrphanRetention = std::chrono::seconds(86400);

constexpr std::string_view kNamespaceRecords =
    "SELECT record FROM background_subagent_records WHERE namespace_id = ?1 ORDER BY updated_at, attempt_id";
constexpr std::string_view kRetentionCandidates =
    "SELECT attempt_id FROM background_subagent_records WHERE namespace_id = ?1 AND retention_status != 'expired' "
    "AND retention_expires_at IS NOT NULL AND retention_expires_at <= ?2 "
    "ORDER BY retention_expires_at, attempt_id LIMIT ?3";
constexpr std::string_view kDeleteArtifact = "DELETE FROM background_subagent_artifacts WHERE artifact_ref = ?1";

// An active attempt whose owner lease ran out ends as failed, like any terminal attempt.
StoreResult<void> fail_orphan(sqlite::Connection& connection, BackgroundSubagentRecord& record, base::Timestamp now) {
  record.execution_status = Execution::failed;
  record.failure_category = std::string(kHostProcessLost);
  record.result_ref = session::DurableBackgroundSubagentResultRef{.error = std::string(kInterrupted),
                                                                  .size_bytes = kInterrupted.size()};
  record.delivery_status = Delivery::undelivered;
  record.delivery_claim.reset();
  record.retention_expires_at = now + kOrphanRetention;
  record.terminal_at = now;
  record.updated_at = now;
  auto fingerprint = background::background_terminal_fingerprint(record, std::nullopt);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  if (auto saved = background::save_background_record(connection, record, false); !saved) return saved;
  return background::save_background_terminal_fingerprint(connection, record, *fingerprint);
}

// Settles an expired claim by what became of its continuation run; false when a live admitted
// run still holds it, which leaves the record as it is.
StoreResult<bool> settle_claim_row(sqlite::Connection& connection, BackgroundSubagentRecord& record,
                                       base::Timestamp now) {
  auto verdict = background::background_claim_consumer_state(connection, record, *record.delivery_claim, now);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (!background::settle_expired_claim(record, *verdict, now)) return false;
  if (auto saved = background::save_background_record(connection, record, false); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

StoreResult<std::vector<BackgroundSubagentRecord>> reconcile_background_subagents_sync(sqlite::Connection& connection,
                                                                                     const std::string& namespace_id,
                                                                                     base::Timestamp now) {
  auto texts = sqlite::query_texts(connection, kNamespaceRecords, std::string_view(namespace_id));
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<BackgroundSubagentRecord> changed;
  for (const auto& text : *texts) {
    auto record = sqlite::deserialize_json_record<BackgroundSubagentRecord>(text);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!session::is_terminal(record->execution_status) && record->owner_lease.lease_expires_at <= now) {
      if (auto failed = fail_orphan(connection, *record, now); !failed) return std::unexpected(failed.error());
      changed.push_back(std::move(*record));
    } else if (record->delivery_status == Delivery::claimed && record->delivery_claim &&
               record->delivery_claim->deadline <= now) {
      auto settled = settle_claim_row(connection, *record, now);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (*settled) changed.push_back(std::move(*record));
    }
  }
  return changed;
}

// Strips one attempt's retained result; false when its record says its time has not come.
StoreResult<bool> expire_one(sqlite::Connection& connection, BackgroundSubagentRecord& record, base::Timestamp now) {
  if (!session::is_terminal(record.execution_status) || record.retention_status == Retention::expired ||
      !record.retention_expires_at || *record.retention_expires_at > now) {
    return false;
  }
  // Kept first: once expired, the outcome can no longer be rebuilt, and a repeated terminal commit
  // is told from another outcome only by this.
  auto fingerprint = background::persisted_background_terminal_fingerprint(connection, record);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  if (*fingerprint) {
    if (auto saved = background::save_background_terminal_fingerprint(connection, record, **fingerprint); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  if (record.result_ref) {
    auto& result = *record.result_ref;
    if (auto artifact_ref = std::exchange(result.artifact_ref, std::nullopt)) {
      if (auto deleted = sqlite::execute_statement(connection, kDeleteArtifact, std::string_view(*artifact_ref));
          !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
    }
    result.content.reset();
    result.error.reset();
  }
  record.retention_status = Retention::expired;
  record.retention_expires_at.reset();
  if (auto saved = background::save_background_record(connection, record, false); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

StoreResult<std::vector<BackgroundSubagentRecord>> expire_background_subagent_retention_sync(sqlite::Connection& connection,
                                                                    const std::string& namespace_id,
                                                                    base::Timestamp now, std::size_t limit) {
  const auto now_text = format_column_time(now);
  auto ids = sqlite::query_texts(connection, kRetentionCandidates, std::string_view(namespace_id),
                                 std::string_view(now_text), sqlite::clamped_sql_integer(limit));
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<BackgroundSubagentRecord> expired;
  for (const auto& id : *ids) {
    auto record = background::load_background_record(connection, id);
    if (!record) return std::unexpected(std::move(record.error()));
    auto done = expire_one(connection, *record, now);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) expired.push_back(std::move(*record));
  }
  return expired;
}

}  // namespace

StoreFuture<std::vector<BackgroundSubagentRecord>> SqliteSessionStore::reconcile_background_subagents(
    const std::string& namespace_id, base::Timestamp now) {
  auto work = immediate([namespace_id = namespace_id, now](sqlite::Connection& connection) {
    return reconcile_background_subagents_sync(connection, namespace_id, now);
  });
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<std::vector<BackgroundSubagentRecord>> SqliteSessionStore::expire_background_subagent_retention(
    const std::string& namespace_id, base::Timestamp now, std::size_t limit) {
  auto work = immediate([namespace_id = namespace_id, now, limit](sqlite::Connection& connection) {
    return expire_background_subagent_retention_sync(connection, namespace_id, now, limit);
  });
  co_return co_await run_tracked(std::move(work));
}

}  // namespace quorvantis::storage
