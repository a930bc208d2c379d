// HITL resume claims: one resumer at a time for a run that waits on human decisions.
// Not built yet: each operation answers "unsupported" and touches nothing.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

namespace {

// For the operations the interface leaves without a body of its own.
template <class T>
StoreFuture<T> not_built() {
  co_return std::unexpected(session::SessionStoreError::unsupported());
}

}  // namespace

StoreFuture<void> SqliteSessionStore::claim_hitl_resume(session::HitlResumeClaim claim) {
  (void)claim;
  return not_built<void>();
}

StoreFuture<void> SqliteSessionStore::start_hitl_resume_effect(const session::RunAdmissionLease& lease,
    const core::RunId& run_id, const std::string& claim_id) {
  return SessionStore::start_hitl_resume_effect(lease, run_id, claim_id);
}

StoreFuture<session::HitlResumeAbortOutcome> SqliteSessionStore::abort_admitted_hitl_resume(
    const session::RunAdmissionLease& lease, const core::RunId& run_id, const std::string& claim_id,
    const std::string& failure) {
  return SessionStore::abort_admitted_hitl_resume(lease, run_id, claim_id, failure);
}

StoreFuture<void> SqliteSessionStore::mark_hitl_resume_started(const core::SessionId& session_id,
    const core::RunId& run_id, const std::string& claim_id) {
  (void)session_id, (void)run_id, (void)claim_id;
  return not_built<void>();
}

StoreFuture<void> SqliteSessionStore::release_hitl_resume_claim(const core::SessionId& session_id,
    const core::RunId& run_id, const std::string& claim_id) {
  (void)session_id, (void)run_id, (void)claim_id;
  return not_built<void>();
}

}  // namespace quorvantis::storage
