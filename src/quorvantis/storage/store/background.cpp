// The background-subagent attempts of the SQLite store: acceptance, execution updates, owner
// heartbeats, loads and listings. Every operation is counted by the store's tracker so a host can
// drain them before it stops; every write is one immediate transaction that checks the stored
// attempt, never the caller's copy of it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/background_records.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::BackgroundSubagentRecord;
using session::SessionStoreError;

constexpr std::string_view kInvalidAcceptance = "invalid background-subagent acceptance record";
constexpr std::string_view kAcceptanceLeaseExpired = "background-subagent acceptance owner lease is already expired";
constexpr std::string_view kCannotAdmit = "session cannot admit background delegation";
constexpr std::string_view kInvalidExecution = "invalid background execution transition for ";
constexpr std::string_view kStaleHeartbeat = "stale or invalid background-subagent owner heartbeat";

constexpr std::string_view kActiveAgent =
    "SELECT attempt_id FROM background_subagent_records WHERE namespace_id = ?1 AND parent_session_id = ?2 "
    "AND agent_id = ?3 AND execution_status IN ('accepted', 'starting', 'running', 'waiting') LIMIT 1";
constexpr std::string_view kListNamespace =
    "SELECT record FROM background_subagent_records WHERE namespace_id = ?1 "
    "ORDER BY updated_at DESC, attempt_id ASC LIMIT ?2";
constexpr std::string_view kListSession =
    "SELECT record FROM background_subagent_records WHERE namespace_id = ?1 AND parent_session_id = ?2 "
    "ORDER BY updated_at DESC, attempt_id ASC LIMIT ?3";
constexpr std::string_view kPendingNamespace =
    "SELECT record FROM background_subagent_records WHERE namespace_id = ?1 "
    "AND execution_status IN ('completed', 'failed', 'cancelled') AND delivery_status != 'delivered' "
    "ORDER BY updated_at ASC, attempt_id ASC LIMIT ?2";
constexpr std::string_view kPendingSession =
    "SELECT record FROM background_subagent_records WHERE namespace_id = ?1 AND parent_session_id = ?2 "
    "AND execution_status IN ('completed', 'failed', 'cancelled') AND delivery_status != 'delivered' "
    "ORDER BY updated_at ASC, attempt_id ASC LIMIT ?3";

// Every row text first, then the records: a list is whole or an error.
StoreResult<std::vector<BackgroundSubagentRecord>> list_records(sqlite::Connection& connection,
                                                                const std::string& namespace_id,
                                                                const std::optional<std::string>& parent_session_id,
                                                                std::size_t limit, std::string_view by_namespace,
                                                                std::string_view by_session) {
  const auto bounded = sqlite::clamped_sql_integer(limit);
  auto texts = parent_session_id
                   ? sqlite::query_texts(connection, by_session, std::string_view(namespace_id),
                                         std::string_view(*parent_session_id), bounded)
                   : sqlite::query_texts(connection, by_namespace, std::string_view(namespace_id), bounded);
  if (!texts) return base::forward_error(std::move(texts));
  return sqlite::decode_json_records<BackgroundSubagentRecord>(*texts);
}

// ---- Blocking bodies; the writing ones run inside one immediate transaction ----

StoreResult<BackgroundSubagentRecord> record_background_subagent_acceptance_sync(sqlite::Connection& connection,
                                                                                const base::Clock& clock,
                                                                                const BackgroundSubagentRecord& record) {
  auto stored = background::load_background_record_optional(connection, record.attempt_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (*stored) {
    // A repeat of the same acceptance answers with the attempt as it is now, whatever became of it.
    if (!background::same_background_identity(**stored, record)) {
      return std::unexpected(SessionStoreError::record_conflict(
          "background attempt " + record.attempt_id + " already exists with different identity"));
    }
    return std::move(**stored);
  }
  if (record.owner_lease.lease_expires_at <= clock.now()) {
    return std::unexpected(SessionStoreError::record_conflict(kAcceptanceLeaseExpired));
  }
  auto active = sqlite::query_optional_text(connection, kActiveAgent, std::string_view(record.namespace_id),
                                            std::string_view(record.parent_session_id),
                                            std::string_view(record.agent_id));
  if (!active) return base::forward_error(std::move(active));
  if (*active) {
    return std::unexpected(SessionStoreError::record_conflict("background agent " + record.agent_id +
                                                              " already has an active durable attempt"));
  }
  if (auto open = background::ensure_parent_session_open(connection, record, kCannotAdmit); !open) {
    return base::forward_error(std::move(open));
  }
  if (auto run = records::load_run_record(connection, record.parent_session_id, record.parent_run_id); !run) {
    return base::forward_error(std::move(run));
  }
  if (auto saved = background::save_background_record(connection, record, true); !saved) {
    return base::forward_error(std::move(saved));
  }
  return record;
}

StoreResult<BackgroundSubagentRecord> update_background_subagent_execution_sync(sqlite::Connection& connection,
                                                                               const base::Clock& clock,
                                                                               BackgroundSubagentRecord record) {
  auto stored = background::load_background_record(connection, record.attempt_id);
  if (!stored) return stored;
  if (auto writable = background::ensure_background_parent_writable(connection, *stored); !writable) {
    return base::forward_error(std::move(writable));
  }
  const auto now = clock.now();
  const bool allowed = stored->owner_lease.lease_expires_at > now &&
                       background::same_background_identity(*stored, record) &&
                       background::same_background_owner(*stored, record) &&
                       !session::is_terminal(stored->execution_status) &&
                       !session::is_terminal(record.execution_status) &&
                       background::valid_background_transition(stored->execution_status, record.execution_status) &&
                       background::same_background_non_execution_state(*stored, record);
  if (!allowed) {
    return std::unexpected(SessionStoreError::record_conflict(std::string(kInvalidExecution).append(record.attempt_id)));
  }
  // Only the heartbeat moves the lease.
  record.owner_lease = stored->owner_lease;
  if (auto saved = background::save_background_record(connection, record, false); !saved) {
    return base::forward_error(std::move(saved));
  }
  return record;
}

StoreResult<BackgroundSubagentRecord> heartbeat_background_subagent_sync(sqlite::Connection& connection,
                                                                        const base::Clock& clock,
                                                                        const std::string& attempt_id,
                                                                        const std::string& host_instance_id,
                                                                        std::uint64_t fencing_generation,
                                                                        base::Timestamp lease_expires_at) {
  auto stored = background::load_background_record(connection, attempt_id);
  if (!stored) return stored;
  if (auto writable = background::ensure_background_parent_writable(connection, *stored); !writable) {
    return base::forward_error(std::move(writable));
  }
  // Read with the lock and the write lock held: a lease that ran out while this call waited for
  // them stays expired.
  const auto now = clock.now();
  auto& lease = stored->owner_lease;
  const bool live_owner = !session::is_terminal(stored->execution_status) && lease.lease_expires_at > now &&
                          lease.host_instance_id == host_instance_id &&
                          lease.fencing_generation == fencing_generation && lease_expires_at > now;
  if (!live_owner) return std::unexpected(SessionStoreError::record_conflict(kStaleHeartbeat));
  lease.heartbeat_at = now;
  lease.lease_expires_at = lease_expires_at;
  if (auto saved = background::save_background_record(connection, *stored, false); !saved) {
    return base::forward_error(std::move(saved));
  }
  return stored;
}

}  // namespace

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::record_background_subagent_acceptance(
    BackgroundSubagentRecord record) {
  StoreResult<void> precheck;
  if (!record.is_valid_acceptance()) {
    precheck = std::unexpected(SessionStoreError::record_conflict(kInvalidAcceptance));
  }
  auto work = immediate([record = std::move(record), clock = clock_](sqlite::Connection& connection) {
    return record_background_subagent_acceptance_sync(connection, *clock, record);
  });
  co_return co_await run_tracked_after(std::move(precheck), std::move(work));
}

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::update_background_subagent_execution(
    BackgroundSubagentRecord record) {
  auto work = immediate([record = std::move(record), clock = clock_](sqlite::Connection& connection) {
    return update_background_subagent_execution_sync(connection, *clock, record);
  });
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::heartbeat_background_subagent(
    const std::string& attempt_id, const std::string& host_instance_id, std::uint64_t fencing_generation,
    base::Timestamp lease_expires_at) {
  auto work = immediate([attempt_id = attempt_id, host_instance_id = host_instance_id, fencing_generation,
                         lease_expires_at, clock = clock_](sqlite::Connection& connection) {
    return heartbeat_background_subagent_sync(connection, *clock, attempt_id, host_instance_id, fencing_generation,
                                              lease_expires_at);
  });
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::load_background_subagent(const std::string& attempt_id) {
  auto work = [attempt_id = attempt_id](sqlite::Connection& connection) {
    return background::load_background_record(connection, attempt_id);
  };
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<std::vector<BackgroundSubagentRecord>> SqliteSessionStore::list_background_subagents(
    const std::string& namespace_id, const std::optional<std::string>& parent_session_id, std::size_t limit) {
  auto work = [namespace_id = namespace_id, parent_session_id = parent_session_id,
               limit](sqlite::Connection& connection) {
    return list_records(connection, namespace_id, parent_session_id, limit, kListNamespace, kListSession);
  };
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<std::vector<BackgroundSubagentRecord>> SqliteSessionStore::list_pending_background_subagents(
    const std::string& namespace_id, const std::optional<std::string>& parent_session_id, std::size_t limit) {
  auto work = [namespace_id = namespace_id, parent_session_id = parent_session_id,
               limit](sqlite::Connection& connection) {
    return list_records(connection, namespace_id, parent_session_id, limit, kPendingNamespace, kPendingSession);
  };
  co_return co_await run_tracked(std::move(work));
}

}  // namespace quorvantis::storage
