// Ending an admission: finalization, fenced status updates and the expired-admission sweep.
// Not built yet: each operation answers "unsupported" and touches nothing.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

StoreFuture<session::RunRecord> SqliteSessionStore::update_run_status_fenced(
    const session::RunAdmissionLease& lease, session::DurableRunStatus status,
    std::optional<std::string> output_preview) {
  return SessionStore::update_run_status_fenced(lease, status, std::move(output_preview));
}

StoreFuture<session::RunRecord> SqliteSessionStore::finalize_run_admission(
    const session::RunAdmissionLease& lease, session::RunTerminalProjection projection) {
  return SessionStore::finalize_run_admission(lease, std::move(projection));
}

StoreFuture<std::vector<session::ManagedRunTarget>> SqliteSessionStore::reconcile_expired_run_admissions(
    const std::string& namespace_id, base::Timestamp now) {
  return SessionStore::reconcile_expired_run_admissions(namespace_id, now);
}

}  // namespace quorvantis::storage
