// Run-control intents and control receipts: durable steer and interrupt commands bound to the run's
// admission, their status moves and the receipts that follow them.
#include <utility>

#include "quorvantis/storage/rows/control_intents.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

using session::DurableControlReceipt;
using session::DurableRunControlIntent;
using session::DurableRunControlStatus;
using session::ManagedRunTarget;

StoreFuture<DurableRunControlIntent> SqliteSessionStore::admit_run_control(session::AdmitRunControl command) {
  auto precheck = management::check_run_control_identity(command);
  return run_locked_after(std::move(precheck),
                          immediate([clock = clock_, command = std::move(command)](sqlite::Connection& connection) {
                            return management::admit_run_control_in_transaction(connection, command, clock->now());
                          }));
}

StoreFuture<std::optional<DurableRunControlIntent>> SqliteSessionStore::load_run_control_intent(
    const ManagedRunTarget& target, const std::string& operation_id) {
  return run_locked([target, operation_id](sqlite::Connection& connection) {
    return management::load_run_control_intent(connection, target, operation_id);
  });
}

StoreFuture<std::vector<DurableRunControlIntent>> SqliteSessionStore::list_run_control_intents(
    const ManagedRunTarget& target, const std::vector<DurableRunControlStatus>& statuses, std::size_t limit) {
  return run_locked_after(management::check_run_control_page_limit(limit),
                          [target, statuses, limit](sqlite::Connection& connection) {
                            return management::list_run_control_intents(connection, target, statuses, limit);
                          });
}

namespace {

// Both transitions share one body; the clock is read inside the transaction, for the fence only.
auto transition_body(std::shared_ptr<const base::Clock> clock, management::RunControlTransition transition) {
  return immediate([clock = std::move(clock), transition = std::move(transition)](sqlite::Connection& connection) {
    return management::advance_run_control_intent_in_transaction(connection, transition, clock->now());
  });
}

}  // namespace

StoreFuture<DurableRunControlIntent> SqliteSessionStore::advance_run_control_intent(
    const session::RunAdmissionLease& lease, const std::string& operation_id,
    std::optional<DurableRunControlStatus> expected, DurableRunControlStatus next, base::Timestamp at) {
  return run_locked(transition_body(clock_, {.lease = lease,
                                             .target = lease.target,
                                             .operation_id = operation_id,
                                             .expected = expected,
                                             .next = next,
                                             .at = at}));
}

StoreFuture<DurableRunControlIntent> SqliteSessionStore::reconcile_run_control_intent(const ManagedRunTarget& target,
                                                                                     const std::string& operation_id,
                                                                                     base::Timestamp at) {
  return run_locked(transition_body(
      clock_, {.target = target, .operation_id = operation_id, .next = DurableRunControlStatus::reconciled, .at = at}));
}

StoreFuture<std::optional<DurableControlReceipt>> SqliteSessionStore::load_control_receipt(
    const ManagedRunTarget& target, const std::string& idempotency_key) {
  return run_locked([target, idempotency_key](sqlite::Connection& connection) {
    return management::load_control_receipt(connection, target, idempotency_key);
  });
}

StoreFuture<DurableControlReceipt> SqliteSessionStore::reserve_control_receipt(DurableControlReceipt receipt) {
  return run_locked(immediate([receipt = std::move(receipt)](sqlite::Connection& connection) {
    return management::reserve_control_receipt_in_transaction(connection, receipt);
  }));
}

StoreFuture<DurableControlReceipt> SqliteSessionStore::update_control_receipt_state(const std::string& receipt_id,
                                                                                   const std::string& state) {
  return run_locked(immediate([receipt_id, state](sqlite::Connection& connection) {
    return management::update_control_receipt_state_in_transaction(connection, receipt_id, state);
  }));
}

}  // namespace quorvantis::storage
