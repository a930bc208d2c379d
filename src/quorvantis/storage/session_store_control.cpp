// Run-control intents and control receipts.
// Not built yet: each operation answers "unsupported" and touches nothing.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

StoreFuture<session::DurableRunControlIntent> SqliteSessionStore::admit_run_control(
    session::AdmitRunControl command) {
  return SessionStore::admit_run_control(std::move(command));
}

StoreFuture<std::optional<session::DurableRunControlIntent>> SqliteSessionStore::load_run_control_intent(
    const session::ManagedRunTarget& target, const std::string& operation_id) {
  return SessionStore::load_run_control_intent(target, operation_id);
}

StoreFuture<std::vector<session::DurableRunControlIntent>> SqliteSessionStore::list_run_control_intents(
    const session::ManagedRunTarget& target, const std::vector<session::DurableRunControlStatus>& statuses,
    std::size_t limit) {
  return SessionStore::list_run_control_intents(target, statuses, limit);
}

StoreFuture<session::DurableRunControlIntent> SqliteSessionStore::advance_run_control_intent(
    const session::RunAdmissionLease& lease, const std::string& operation_id,
    std::optional<session::DurableRunControlStatus> expected, session::DurableRunControlStatus next,
    base::Timestamp at) {
  return SessionStore::advance_run_control_intent(
      lease, operation_id, std::move(expected), std::move(next), at);
}

StoreFuture<session::DurableRunControlIntent> SqliteSessionStore::reconcile_run_control_intent(
    const session::ManagedRunTarget& target, const std::string& operation_id, base::Timestamp at) {
  return SessionStore::reconcile_run_control_intent(target, operation_id, at);
}

StoreFuture<std::optional<session::DurableControlReceipt>> SqliteSessionStore::load_control_receipt(
    const session::ManagedRunTarget& target, const std::string& idempotency_key) {
  return SessionStore::load_control_receipt(target, idempotency_key);
}

StoreFuture<session::DurableControlReceipt> SqliteSessionStore::reserve_control_receipt(
    session::DurableControlReceipt receipt) {
  return SessionStore::reserve_control_receipt(std::move(receipt));
}

StoreFuture<session::DurableControlReceipt> SqliteSessionStore::update_control_receipt_state(
    const std::string& receipt_id, const std::string& state) {
  return SessionStore::update_control_receipt_state(receipt_id, state);
}

}  // namespace quorvantis::storage
