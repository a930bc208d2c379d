// Run admission leases: one active run per session, fencing generations, heartbeats, release.
// Not built yet: each operation answers "unsupported" and touches nothing.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

StoreFuture<session::RunAdmissionReceipt> SqliteSessionStore::acquire_run_admission(
    session::AcquireRunAdmission request) {
  return SessionStore::acquire_run_admission(std::move(request));
}

StoreFuture<std::optional<session::RunAdmissionReceipt>> SqliteSessionStore::load_run_admission_receipt(
    const std::string& namespace_id, const std::string& idempotency_key,
    const std::string& command_fingerprint) {
  return SessionStore::load_run_admission_receipt(namespace_id, idempotency_key, command_fingerprint);
}

StoreFuture<session::RunAdmissionLease> SqliteSessionStore::heartbeat_run_admission(
    const session::RunAdmissionLease& lease, base::Timestamp lease_expires_at) {
  return SessionStore::heartbeat_run_admission(lease, lease_expires_at);
}

StoreFuture<void> SqliteSessionStore::release_run_admission(const session::RunAdmissionLease& lease) {
  return SessionStore::release_run_admission(lease);
}

StoreFuture<std::optional<session::RunAdmissionLease>> SqliteSessionStore::load_run_admission(
    const session::ManagedSessionTarget& target) {
  return SessionStore::load_run_admission(target);
}

}  // namespace quorvantis::storage
