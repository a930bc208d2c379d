// The two maintenance passes over a namespace's background attempts, both judged by the caller's
// time: reconciliation fails attempts whose owner vanished and settles delivery claims whose
// deadline passed; retention expiry strips results whose time is up. Both work in batches
// (maintenance_batches.hpp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/background_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/background_record_text.hpp"
#include "quorvantis/storage/store/maintenance_batches.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/transactions/background_claims.hpp"
#include "quorvantis/storage/transactions/background_terminal.hpp"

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

// One page of a namespace's attempts in storage order, after the row ?2.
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
  if (!fingerprint) return base::forward_error(std::move(fingerprint));
  if (auto saved = background::save_background_record(connection, record, false); !saved) return saved;
  return background::save_background_terminal_fingerprint(connection, record, *fingerprint);
}

// Settles an expired claim by what became of its continuation run; false when a live admitted
// run still holds it, which leaves the record as it is.
StoreResult<bool> settle_claim_row(sqlite::Connection& connection, BackgroundSubagentRecord& record,
                                       base::Timestamp now) {
  auto verdict = background::background_claim_consumer_state(connection, record, *record.delivery_claim, now);
  if (!verdict) return base::forward_error(std::move(verdict));
  if (!background::settle_expired_claim(record, *verdict, now)) return false;
  if (auto saved = background::save_background_record(connection, record, false); !saved) {
    return base::forward_error(std::move(saved));
  }
  return true;
}

enum class Reconciliation { none, fail_orphan, settle_claim };

// What reconciliation does to an attempt as it stands at `now`.
Reconciliation reconciliation_of(const BackgroundSubagentRecord& record, base::Timestamp now) {
  if (!session::is_terminal(record.execution_status) && record.owner_lease.lease_expires_at <= now) {
    return Reconciliation::fail_orphan;
  }
  if (record.delivery_status == Delivery::claimed && record.delivery_claim && record.delivery_claim->deadline <= now) {
    return Reconciliation::settle_claim;
  }
  return Reconciliation::none;
}

// An attempt that reconciliation may change, by its place in the pass.
struct ReconciliationCandidate {
  std::string updated_at;
  std::string attempt_id;
  auto operator<=>(const ReconciliationCandidate&) const = default;
};

struct ReconciliationPage {
  std::vector<ReconciliationCandidate> candidates;
  std::int64_t last_row = 0;
  std::size_t rows = 0;
};

// Reads and judges one page of the namespace's attempts after the row `after`, without taking the
// write lock. Every record is decoded, so one that cannot be read fails the pass before it changes
// anything.
StoreResult<ReconciliationPage> reconciliation_page(sqlite::Connection& connection, const std::string& namespace_id,
                                                    std::int64_t after, std::size_t rows, base::Timestamp now) {
  auto statement = sqlite::prepare_statement(connection, background::kReconciliationPage);
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_all(std::string_view(namespace_id), after, sqlite::clamped_sql_integer(rows));
      !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  ReconciliationPage page;
  page.last_row = after;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
    if (!*row) return page;
    auto rowid = statement->integer(0);
    if (!rowid) return std::unexpected(sqlite::map_sqlite_session_error(std::move(rowid.error())));
    auto attempt_id = statement->text(1);
    if (!attempt_id) return std::unexpected(sqlite::map_sqlite_session_error(std::move(attempt_id.error())));
    auto updated_at = statement->text(2);
    if (!updated_at) return std::unexpected(sqlite::map_sqlite_session_error(std::move(updated_at.error())));
    auto text = statement->text(3);
    if (!text) return std::unexpected(sqlite::map_sqlite_session_error(std::move(text.error())));
    auto record = background::read_background_record(*text);
    if (!record) return base::forward_error(std::move(record));
    page.last_row = *rowid;
    ++page.rows;
    if (reconciliation_of(*record, now) != Reconciliation::none) {
      page.candidates.push_back({std::move(*updated_at), std::move(*attempt_id)});
    }
  }
}

// Reconciles one attempt as it now stands; the record when it changed.
StoreResult<std::optional<BackgroundSubagentRecord>> reconcile_attempt(sqlite::Connection& connection,
                                                                       const std::string& attempt_id,
                                                                       base::Timestamp now) {
  auto record = background::load_background_record_optional(connection, attempt_id);
  if (!record) return base::forward_error(std::move(record));
  if (!*record) return std::nullopt;
  switch (reconciliation_of(**record, now)) {
    case Reconciliation::none: return std::nullopt;
    case Reconciliation::fail_orphan:
      if (auto failed = fail_orphan(connection, **record, now); !failed) return base::forward_error(failed);
      return std::move(*record);
    case Reconciliation::settle_claim: {
      auto settled = settle_claim_row(connection, **record, now);
      if (!settled) return base::forward_error(std::move(settled));
      if (!*settled) return std::nullopt;
      return std::move(*record);
    }
  }
  return std::nullopt;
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
  if (!fingerprint) return base::forward_error(std::move(fingerprint));
  if (*fingerprint) {
    if (auto saved = background::save_background_terminal_fingerprint(connection, record, **fingerprint); !saved) {
      return base::forward_error(std::move(saved));
    }
  }
  if (record.result_ref) {
    auto& result = *record.result_ref;
    if (auto artifact_ref = std::exchange(result.artifact_ref, std::nullopt)) {
      if (auto deleted = sqlite::execute_statement(connection, kDeleteArtifact, std::string_view(*artifact_ref));
          !deleted) {
        return base::forward_error(std::move(deleted));
      }
    }
    result.content.reset();
    result.error.reset();
  }
  record.retention_status = Retention::expired;
  record.retention_expires_at.reset();
  if (auto saved = background::save_background_record(connection, record, false); !saved) {
    return base::forward_error(std::move(saved));
  }
  return true;
}

// Strips the retained result of one candidate as it now stands; the record when it did.
StoreResult<std::optional<BackgroundSubagentRecord>> expire_attempt(sqlite::Connection& connection,
                                                                    const std::string& attempt_id,
                                                                    base::Timestamp now) {
  auto record = background::load_background_record_optional(connection, attempt_id);
  if (!record) return base::forward_error(std::move(record));
  if (!*record) return std::nullopt;
  auto done = expire_one(connection, **record, now);
  if (!done) return base::forward_error(std::move(done));
  if (!*done) return std::nullopt;
  return std::move(*record);
}

}  // namespace

// The attempts are judged page by page without the write lock, then the ones to change are
// changed in batches, in the order of their last update.
StoreFuture<std::vector<BackgroundSubagentRecord>> SqliteSessionStore::reconcile_background_subagents(
    const std::string& namespace_id, base::Timestamp now) {
  const auto counted = tracker_.count_operation();
  // Copied before the first wait: the caller's string need not outlive it.
  const std::string reconciled_namespace = namespace_id;
  const std::size_t rows = maintenance_batch();
  std::vector<ReconciliationCandidate> candidates;
  for (std::int64_t after = 0;;) {
    auto read = [&reconciled_namespace, after, rows, now](sqlite::Connection& connection) {
      return reconciliation_page(connection, reconciled_namespace, after, rows, now);
    };
    auto page = co_await run_locked(std::move(read));
    if (!page) co_return base::forward_error(std::move(page));
    std::move(page->candidates.begin(), page->candidates.end(), std::back_inserter(candidates));
    if (page->rows < rows) break;
    after = page->last_row;
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> attempt_ids;
  attempt_ids.reserve(candidates.size());
  for (auto& candidate : candidates) attempt_ids.push_back(std::move(candidate.attempt_id));
  auto change = [now](sqlite::Connection& connection, const std::string& attempt_id) {
    return reconcile_attempt(connection, attempt_id, now);
  };
  co_return co_await change_in_batches(*this, std::move(attempt_ids), std::move(change));
}

StoreFuture<std::vector<BackgroundSubagentRecord>> SqliteSessionStore::expire_background_subagent_retention(
    const std::string& namespace_id, base::Timestamp now, std::size_t limit) {
  const auto counted = tracker_.count_operation();
  auto read = [namespace_id, now, limit](sqlite::Connection& connection) {
    return sqlite::query_texts(connection, kRetentionCandidates, std::string_view(namespace_id),
                               format_column_time(now), sqlite::clamped_sql_integer(limit));
  };
  auto attempt_ids = co_await run_locked(std::move(read));
  if (!attempt_ids) co_return base::forward_error(std::move(attempt_ids));
  auto change = [now](sqlite::Connection& connection, const std::string& attempt_id) {
    return expire_attempt(connection, attempt_id, now);
  };
  co_return co_await change_in_batches(*this, std::move(*attempt_ids), std::move(change));
}

}  // namespace quorvantis::storage
