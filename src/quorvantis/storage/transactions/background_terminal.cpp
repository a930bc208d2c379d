#include "quorvantis/storage/transactions/background_terminal.hpp"

#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/storage/rows/background_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::background {

namespace {

using session::BackgroundSubagentArtifact;
using session::BackgroundSubagentRecord;
using session::SessionStoreError;
using Delivery = session::DurableBackgroundSubagentDeliveryStatus;
using Retention = session::DurableBackgroundSubagentRetentionStatus;

constexpr std::string_view kInvalidTerminal = "invalid background-subagent terminal record";
constexpr std::string_view kInvalidQuota = "background-subagent artifact requires valid host quota limits";
constexpr std::string_view kArtifactUnavailable = "background-subagent artifact is invalid or already expired";
constexpr std::string_view kQuotaExceeded = "background-subagent artifact exceeds host retention quota";
constexpr std::string_view kArtifactMismatch = "background-subagent artifact does not match terminal evidence";
constexpr std::string_view kArtifactIdentity = "background-subagent artifact identity conflict";
constexpr std::string_view kAtomicArtifact = "artifact retention requires an atomic artifact payload";

constexpr std::string_view kLoadArtifact = "SELECT artifact FROM background_subagent_artifacts WHERE artifact_ref = ?1";
constexpr std::string_view kInsertArtifact =
    "INSERT INTO background_subagent_artifacts (artifact_ref, namespace_id, attempt_id, expires_at, artifact) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kLoadFingerprint =
    "SELECT terminal_fingerprint FROM background_subagent_records WHERE attempt_id = ?1";
constexpr std::string_view kSaveFingerprint =
    "UPDATE background_subagent_records SET terminal_fingerprint = ?2 WHERE attempt_id = ?1";

SessionStoreError conflict(std::string_view before, std::string_view attempt_id, std::string_view after = {}) {
  return SessionStoreError::record_conflict(std::string(before).append(attempt_id).append(after));
}

bool artifact_matches_record(const BackgroundSubagentArtifact& artifact, const BackgroundSubagentRecord& record,
                             base::Timestamp now) {
  const auto& result = record.result_ref;
  return artifact.is_available_at(now) && artifact.attempt_id == record.attempt_id &&
         artifact.namespace_id == record.namespace_id && record.retention_status == Retention::artifact &&
         record.retention_expires_at == artifact.expires_at && result && result->artifact_ref == artifact.artifact_ref &&
         result->digest == artifact.digest && result->size_bytes == artifact.size_bytes;
}

// Stores the artifact, or accepts the identical one a retried commit stored before. A new row's size
// is staged for the store's kept sizes.
session::StoreResult<void> store_artifact(sqlite::Connection& connection, const BackgroundSubagentArtifact& artifact,
                                          ArtifactSizes& sizes) {
  auto stored = load_artifact_row(connection, artifact.artifact_ref);
  if (!stored) return base::forward_error(std::move(stored));
  if (*stored) {
    if (**stored == artifact) return {};
    return std::unexpected(SessionStoreError::record_conflict(kArtifactIdentity));
  }
  auto text = sqlite::serialize_json_record(artifact);
  if (!text) return base::forward_error(std::move(text));
  const auto expires_at = format_column_time(artifact.expires_at);
  auto inserted = sqlite::execute_statement(connection, kInsertArtifact, std::string_view(artifact.artifact_ref),
                                            std::string_view(artifact.namespace_id),
                                            std::string_view(artifact.attempt_id), std::string_view(expires_at),
                                            std::string_view(*text));
  if (!inserted) return base::forward_error(std::move(inserted));
  sizes.stage(artifact.namespace_id, artifact.artifact_ref, connection.last_insert_rowid(), expires_at,
              artifact.size_bytes);
  return {};
}

// The artifact a finished attempt's fingerprint was taken over, if it still matches the record.
session::StoreResult<std::optional<BackgroundSubagentArtifact>> artifact_of_finished(
    sqlite::Connection& connection, const BackgroundSubagentRecord& stored) {
  const auto& result = *stored.result_ref;
  if (!result.artifact_ref) return std::optional<BackgroundSubagentArtifact>();
  auto artifact = load_artifact_row(connection, *result.artifact_ref);
  if (!artifact || !*artifact) return artifact;
  const auto& found = **artifact;
  const bool matches = found.is_valid() && found.namespace_id == stored.namespace_id &&
                       found.attempt_id == stored.attempt_id && found.size_bytes == result.size_bytes &&
                       found.digest == result.digest.value_or("") && found.expires_at == *stored.retention_expires_at;
  if (!matches) return std::optional<BackgroundSubagentArtifact>();
  return artifact;
}

// Rebuilds the fingerprint of an attempt finished before the column existed; none when the
// outcome can no longer be told (its result expired, or its artifact is gone or altered).
session::StoreResult<std::optional<std::string>> reconstruct_background_terminal_fingerprint(
    sqlite::Connection& connection, const BackgroundSubagentRecord& stored) {
  using Found = std::optional<std::string>;
  if (!session::is_terminal(stored.execution_status) || stored.retention_status == Retention::expired ||
      !stored.result_ref || !stored.terminal_at || !stored.retention_expires_at ||
      !(*stored.terminal_at < *stored.retention_expires_at)) {
    return Found();
  }
  std::optional<BackgroundSubagentArtifact> artifact;
  if (stored.retention_status == Retention::artifact) {
    if (!stored.result_ref->artifact_ref) return Found();
    auto found = artifact_of_finished(connection, stored);
    if (!found) return base::forward_error(std::move(found));
    if (!*found) return Found();
    artifact = std::move(*found);
  }
  // Every commit had `updated_at` equal to `terminal_at`; delivery moved it since.
  auto committed = stored;
  committed.updated_at = *stored.terminal_at;
  auto fingerprint = background_terminal_fingerprint(committed, artifact);
  if (!fingerprint) return base::forward_error(std::move(fingerprint));
  return Found(std::move(*fingerprint));
}

}  // namespace

session::StoreResult<std::optional<BackgroundSubagentArtifact>> load_artifact_row(sqlite::Connection& connection,
                                                                                 std::string_view artifact_ref) {
  return sqlite::query_optional_record<BackgroundSubagentArtifact>(connection, kLoadArtifact, artifact_ref);
}

bool valid_background_terminal_base(const BackgroundSubagentRecord& stored, const BackgroundSubagentRecord& record) {
  return stored.delivery_status == Delivery::undelivered && !stored.delivery_claim && !stored.delivered_claim_id &&
         !stored.continuation_run_id && !stored.automatic_continuation_suppressed_by_run_id &&
         !record.automatic_continuation_suppressed_by_run_id && stored.retention_status == Retention::inline_ &&
         !stored.retention_expires_at && record.retention_status != Retention::expired &&
         base::exact_equal(stored.trace_context, record.trace_context) && record.updated_at >= stored.updated_at;
}

session::StoreResult<std::string> background_terminal_fingerprint(
    const BackgroundSubagentRecord& record, const std::optional<BackgroundSubagentArtifact>& artifact) {
  const session::BackgroundSubagentTerminalCommit commit{.record = record, .artifact = artifact};
  auto fingerprint = commit.canonical_fingerprint();
  if (!fingerprint) return std::unexpected(SessionStoreError::failed(std::move(fingerprint.error())));
  return std::move(*fingerprint);
}

session::StoreResult<std::optional<std::string>> persisted_background_terminal_fingerprint(
    sqlite::Connection& connection, const BackgroundSubagentRecord& stored) {
  // The row must exist: the caller loaded the record in this transaction.
  auto found = sqlite::query_first_row(
      connection, kLoadFingerprint, [](const sqlite::Statement& row) { return row.optional_text(0); },
      std::string_view(stored.attempt_id));
  if (!found) return base::forward_error(std::move(found));
  if (!*found) return std::unexpected(sqlite::map_sqlite_session_error(sqlite::Error::no_rows()));
  auto column = std::move(**found);
  if (column) return column;
  return reconstruct_background_terminal_fingerprint(connection, stored);
}

session::StoreResult<void> save_background_terminal_fingerprint(sqlite::Connection& connection,
                                                                const BackgroundSubagentRecord& record,
                                                                std::string_view fingerprint) {
  auto changed =
      sqlite::execute_statement(connection, kSaveFingerprint, std::string_view(record.attempt_id), fingerprint);
  if (!changed) return base::forward_error(std::move(changed));
  if (*changed != 1) return std::unexpected(SessionStoreError::not_found(record.attempt_id));
  return {};
}

session::StoreResult<BackgroundSubagentRecord> commit_background_terminal_transaction(
    sqlite::Connection& connection, BackgroundSubagentRecord record,
    const std::optional<BackgroundSubagentArtifact>& artifact,
    const std::optional<session::BackgroundArtifactQuota>& quota, base::Timestamp now, ArtifactSizes& sizes) {
  if (!record.is_valid_terminal()) {
    return std::unexpected(SessionStoreError::record_conflict(kInvalidTerminal));
  }
  if (artifact.has_value() != quota.has_value() ||
      (quota && (quota->max_artifact_bytes == 0 || quota->max_artifact_bytes > quota->max_retained_bytes))) {
    return std::unexpected(SessionStoreError::record_conflict(kInvalidQuota));
  }
  auto stored = load_background_record(connection, record.attempt_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (auto writable = ensure_background_parent_writable(connection, *stored); !writable) {
    return base::forward_error(std::move(writable));
  }
  auto fingerprint = background_terminal_fingerprint(record, artifact);
  if (!fingerprint) return base::forward_error(std::move(fingerprint));

  if (session::is_terminal(stored->execution_status)) {
    // Finished already: only the very same outcome is answered, with the attempt as it is now.
    auto persisted = persisted_background_terminal_fingerprint(connection, *stored);
    if (!persisted) return base::forward_error(std::move(persisted));
    if (*persisted != *fingerprint) {
      return std::unexpected(conflict("terminal background attempt ", record.attempt_id, " is immutable"));
    }
    if (auto saved = save_background_terminal_fingerprint(connection, *stored, *fingerprint); !saved) {
      return base::forward_error(std::move(saved));
    }
    return std::move(*stored);
  }

  if (stored->owner_lease.lease_expires_at <= now) {
    return std::unexpected(conflict("background owner lease expired for ", record.attempt_id));
  }
  if (artifact) {
    if (!artifact->is_available_at(now)) {
      return std::unexpected(SessionStoreError::record_conflict(kArtifactUnavailable));
    }
    auto live = sizes.live_bytes(connection, artifact->namespace_id, artifact->artifact_ref, now);
    if (!live) return base::forward_error(std::move(live));
    if (artifact->size_bytes > quota->max_artifact_bytes ||
        base::saturating_add(artifact->size_bytes, *live) > quota->max_retained_bytes) {
      return std::unexpected(SessionStoreError::quota_exceeded(kQuotaExceeded));
    }
  }
  if (!same_background_identity(*stored, record) || !same_background_owner(*stored, record) ||
      !valid_background_terminal_base(*stored, record) ||
      !valid_background_transition(stored->execution_status, record.execution_status)) {
    return std::unexpected(conflict("invalid terminal background transition for ", record.attempt_id));
  }
  if (artifact) {
    if (!artifact_matches_record(*artifact, record, now)) {
      return std::unexpected(SessionStoreError::record_conflict(kArtifactMismatch));
    }
    if (auto saved = store_artifact(connection, *artifact, sizes); !saved) {
      return base::forward_error(std::move(saved));
    }
  } else if (record.retention_status == Retention::artifact) {
    return std::unexpected(SessionStoreError::record_conflict(kAtomicArtifact));
  }
  // The commit never moves the lease; host and generation are already the stored ones.
  record.owner_lease = stored->owner_lease;
  if (auto saved = save_background_record(connection, record, false); !saved) {
    return base::forward_error(std::move(saved));
  }
  if (auto saved = save_background_terminal_fingerprint(connection, record, *fingerprint); !saved) {
    return base::forward_error(std::move(saved));
  }
  return record;
}

}  // namespace quorvantis::storage::background
