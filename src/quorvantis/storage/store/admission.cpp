// Run admission leases: one active run per session, fencing generations, heartbeats, release; and
// the renewals of the runs no lease holds.
#include <memory>
#include <system_error>
#include <utility>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/transactions/run_locks.hpp"

namespace quorvantis::storage {

namespace {

using session::RunAdmissionLease;
using session::SessionStoreError;

constexpr std::string_view kRenewLease =
    "UPDATE run_admissions SET lease_expires_at = ?4, record = ?5\n                 WHERE namespace_id = ?1 AND "
    "session_id = ?2 AND generation = ?3";

StoreResult<RunAdmissionLease> heartbeat_run_admission_sync(sqlite::Connection& connection, const base::Clock& clock,
                                                            const RunAdmissionLease& lease,
                                                            base::Timestamp lease_expires_at) {
  auto stored = management::load_session_admission(connection, lease.target.namespace_id, lease.target.session_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::unexpected(SessionStoreError::not_found(lease.admission_id));
  auto renewed = std::move(**stored);
  if (auto owned = management::ensure_active_owner(renewed, lease, clock.now()); !owned) {
    return base::forward_error(std::move(owned));
  }
  // Neither the old expiry nor the clock bounds the new one: the owner chooses its lease length.
  renewed.lease_expires_at = lease_expires_at;
  renewed.heartbeat_at = clock.now();
  auto text = sqlite::serialize_json_record(renewed);
  if (!text) return base::forward_error(std::move(text));
  auto updated = sqlite::execute_statement(
      connection, kRenewLease, renewed.target.namespace_id, renewed.target.session_id,
      sqlite::clamped_sql_integer(renewed.fencing_generation), format_column_time(renewed.lease_expires_at), *text);
  if (!updated) return base::forward_error(std::move(updated));
  return renewed;
}

StoreResult<void> release_run_admission_sync(sqlite::Connection& connection, const base::Clock& clock,
                                             const RunAdmissionLease& lease) {
  auto stored = management::load_session_admission(connection, lease.target.namespace_id, lease.target.session_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return {};  // nothing was held
  if (auto owned = management::ensure_active_owner(**stored, lease, clock.now()); !owned) return owned;
  auto deleted =
      sqlite::execute_statement(connection, management::kDeleteLeaseOfGeneration, lease.target.namespace_id,
                                lease.target.session_id, sqlite::clamped_sql_integer(lease.fencing_generation));
  if (!deleted) return base::forward_error(std::move(deleted));
  return {};
}

}  // namespace

StoreFuture<session::RunAdmissionReceipt> SqliteSessionStore::acquire_run_admission(
    session::AcquireRunAdmission request) {
  return run_locked(immediate([clock = clock_, request = std::move(request)](sqlite::Connection& connection) {
    return management::acquire_run_admission_in_transaction(connection, *clock, request);
  }));
}

StoreFuture<std::optional<session::RunAdmissionReceipt>> SqliteSessionStore::load_run_admission_receipt(
    const std::string& namespace_id, const std::string& idempotency_key, const std::string& command_fingerprint) {
  return run_locked([namespace_id, idempotency_key, command_fingerprint](sqlite::Connection& connection) {
    auto receipt = management::load_admission_receipt(connection, namespace_id, idempotency_key, command_fingerprint);
    if (receipt && *receipt) (*receipt)->idempotent_replay = true;
    return receipt;
  });
}

StoreFuture<RunAdmissionLease> SqliteSessionStore::heartbeat_run_admission(const RunAdmissionLease& lease,
                                                                           base::Timestamp lease_expires_at) {
  return run_locked(immediate([clock = clock_, lease, lease_expires_at](sqlite::Connection& connection) {
    return heartbeat_run_admission_sync(connection, *clock, lease, lease_expires_at);
  }));
}

StoreFuture<void> SqliteSessionStore::release_run_admission(const RunAdmissionLease& lease) {
  return run_locked(immediate([clock = clock_, lease](sqlite::Connection& connection) {
    return release_run_admission_sync(connection, *clock, lease);
  }));
}

StoreFuture<std::optional<RunAdmissionLease>> SqliteSessionStore::load_run_admission(
    const session::ManagedSessionTarget& target) {
  // The stored lease whatever its expiry: an expired one stays until it is swept or replaced.
  return run_locked([target](sqlite::Connection& connection) {
    return management::load_session_admission(connection, target.namespace_id, target.session_id);
  });
}

StoreFuture<bool> SqliteSessionStore::renew_unowned_run(const core::SessionId& session_id,
                                                        const core::RunId& run_id) {
  return run_locked(immediate([clock = clock_, session_id = session_id.str(),
                               run_id = run_id.str()](sqlite::Connection& connection) {
    return management::renew_unowned_run(connection, session_id, run_id, clock->now());
  }));
}

namespace {

// A run lock goes on the blocking pool: removing its file is file-system work.
void let_go_of(RunLock* lock) {
  std::unique_ptr<RunLock> owned(lock);
  if (auto runtime = async::try_shared_runtime()) {
    try {
      (*runtime)->blocking().submit([held = std::move(owned)]() mutable { held.reset(); });
    } catch (const std::system_error&) {
      // No pool thread can start: let go of it here.
    }
  }
}

StoreFuture<std::shared_ptr<void>> held_nothing() { co_return std::shared_ptr<void>(); }

}  // namespace

// Placed under no transaction: the lock file is the store file's neighbour, not part of it.
StoreFuture<std::shared_ptr<void>> SqliteSessionStore::hold_unowned_run(const core::SessionId& session_id,
                                                                        const core::RunId& run_id) {
  const auto& host = this_host();
  if (!run_lock_folder_ || !host) return held_nothing();
  return blocking::run([folder = run_lock_folder_, host = *host, session_id = session_id.str(),
                        run_id = run_id.str()]() -> StoreResult<std::shared_ptr<void>> {
    auto lock = RunLock::take(*folder, session_id, run_id, host);
    // Without its lock the run is judged by its renewals, as a run of another host is.
    if (!lock) return std::shared_ptr<void>();
    return std::shared_ptr<void>(lock->release(), let_go_of);
  });
}

}  // namespace quorvantis::storage
