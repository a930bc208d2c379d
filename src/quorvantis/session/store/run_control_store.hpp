#pragma once
// The store's run control: control intents admitted, listed, advanced and reconciled, and the
// receipts of control commands.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

class RunControlStore {
 public:
  virtual ~RunControlStore() = default;

  virtual StoreFuture<DurableRunControlIntent> admit_run_control(AdmitRunControl command) = 0;
  virtual StoreFuture<std::optional<DurableRunControlIntent>> load_run_control_intent(
      const ManagedRunTarget& target, const std::string& operation_id) = 0;
  virtual StoreFuture<std::vector<DurableRunControlIntent>> list_run_control_intents(
      const ManagedRunTarget& target, const std::vector<DurableRunControlStatus>& statuses, std::size_t limit) = 0;
  virtual StoreFuture<DurableRunControlIntent> advance_run_control_intent(
      const RunAdmissionLease& lease, const std::string& operation_id, std::optional<DurableRunControlStatus> expected,
      DurableRunControlStatus next, base::Timestamp at) = 0;
  virtual StoreFuture<DurableRunControlIntent> reconcile_run_control_intent(const ManagedRunTarget& target,
                                                                            const std::string& operation_id,
                                                                            base::Timestamp at) = 0;
  virtual StoreFuture<std::optional<DurableControlReceipt>> load_control_receipt(
      const ManagedRunTarget& target, const std::string& idempotency_key) = 0;
  virtual StoreFuture<DurableControlReceipt> reserve_control_receipt(DurableControlReceipt receipt) = 0;
  virtual StoreFuture<DurableControlReceipt> update_control_receipt_state(const std::string& receipt_id,
                                                                          const std::string& state) = 0;
};

}  // namespace quorvantis::session
