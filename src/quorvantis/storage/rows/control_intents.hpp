#pragma once
// Durable steer and interrupt intents and their control receipts. An intent is admitted under the
// run's current admission lease and bound, in the same transaction, to a receipt row; every status
// change rewrites both. The functions take the caller's locked connection; the writing ones run
// inside the caller's open transaction and never begin, commit or roll back.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::management {

inline constexpr std::size_t kMaxRunControlPage = 200;

// Checks made before the connection is needed.
session::StoreResult<void> check_run_control_identity(const session::AdmitRunControl& command);
session::StoreResult<void> check_run_control_page_limit(std::size_t limit);

// A new pending intent with its receipt, or the stored intent of an identical earlier command
// (whatever its status, and without a fence check). `now` serves the fence of a new intent only.
session::StoreResult<session::DurableRunControlIntent> admit_run_control_in_transaction(
    sqlite::Connection& connection, const session::AdmitRunControl& command, base::Timestamp now);
session::StoreResult<std::optional<session::DurableRunControlIntent>> load_run_control_intent(
    sqlite::Connection& connection, const session::ManagedRunTarget& target, std::string_view operation_id);
// In created_at, operation_id order; no statuses means all four. The limit is checked by the caller.
session::StoreResult<std::vector<session::DurableRunControlIntent>> list_run_control_intents(
    sqlite::Connection& connection, const session::ManagedRunTarget& target,
    const std::vector<session::DurableRunControlStatus>& statuses, std::size_t limit);

// One status move of an intent. With a lease the caller must hold the run's admission (checked at
// `now`) and the intent must be of that admission; without one (reconciliation on request)
// nothing is fenced. Every time written is `at`.
struct RunControlTransition {
  std::optional<session::RunAdmissionLease> lease{};
  session::ManagedRunTarget target{};
  std::string operation_id{};
  std::optional<session::DurableRunControlStatus> expected{};
  session::DurableRunControlStatus next = session::DurableRunControlStatus::reconciled;
  base::Timestamp at{};
};
session::StoreResult<session::DurableRunControlIntent> advance_run_control_intent_in_transaction(
    sqlite::Connection& connection, const RunControlTransition& transition, base::Timestamp now);

// Reconciles every pending or delivered intent of the lease's admission (same admission id and
// generation) because that admission is ending; an intent of another host fails the whole call.
session::StoreResult<void> reconcile_run_control_intents_in_transaction(sqlite::Connection& connection,
                                                                        const session::RunAdmissionLease& lease,
                                                                        base::Timestamp at);

// Control receipts by themselves.
session::StoreResult<std::optional<session::DurableControlReceipt>> load_control_receipt(
    sqlite::Connection& connection, const session::ManagedRunTarget& target, std::string_view idempotency_key);
// The given receipt, stored under the session's current admission generation, or the receipt
// already stored under its target and idempotency key.
session::StoreResult<session::DurableControlReceipt> reserve_control_receipt_in_transaction(
    sqlite::Connection& connection, const session::DurableControlReceipt& receipt);
session::StoreResult<session::DurableControlReceipt> update_control_receipt_state_in_transaction(
    sqlite::Connection& connection, std::string_view receipt_id, std::string_view state);

}  // namespace quorvantis::storage::management
