#pragma once
// The store's run admissions and their leases: acquired, renewed, released, the fenced status
// update and finalization, and the sweep of expired leases; and the renewal of a run no lease
// holds.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

class RunAdmissionStore {
 public:
  virtual ~RunAdmissionStore() = default;

  virtual StoreFuture<RunAdmissionReceipt> acquire_run_admission(AcquireRunAdmission request) = 0;
  virtual StoreFuture<std::optional<RunAdmissionReceipt>> load_run_admission_receipt(
      const std::string& namespace_id, const std::string& idempotency_key, const std::string& command_fingerprint) = 0;
  virtual StoreFuture<RunAdmissionLease> heartbeat_run_admission(const RunAdmissionLease& lease,
                                                                 base::Timestamp lease_expires_at) = 0;
  virtual StoreFuture<void> release_run_admission(const RunAdmissionLease& lease) = 0;
  virtual StoreFuture<RunRecord> update_run_status_fenced(const RunAdmissionLease& lease, DurableRunStatus status,
                                                          std::optional<std::string> output_preview) = 0;
  virtual StoreFuture<RunRecord> finalize_run_admission(const RunAdmissionLease& lease,
                                                        RunTerminalProjection projection) = 0;
  virtual StoreFuture<std::optional<RunAdmissionLease>> load_run_admission(const ManagedSessionTarget& target) = 0;
  virtual StoreFuture<std::vector<ManagedRunTarget>> reconcile_expired_run_admissions(const std::string& namespace_id,
                                                                                      base::Timestamp now) = 0;
  // Shows that the active run, which no lease holds, is still being run by its owner: the store
  // keeps it its owner's for a lease's length from now, whatever it judges by (the opening pass, the
  // next run of its session). False, and nothing written, once the run is gone, ended or waiting:
  // nothing is left to keep.
  virtual StoreFuture<bool> renew_unowned_run(const core::SessionId& session_id, const core::RunId& run_id) = 0;
  // Holds the active run, which no lease holds, as this process's own for as long as the returned
  // hold lives, where the store can: a process of the same host then takes the run for abandoned
  // only once the hold is gone (let go, or its process ended), whatever the run's age. Null when the
  // store could not place the hold; the run is then judged by its renewals alone.
  virtual StoreFuture<std::shared_ptr<void>> hold_unowned_run(const core::SessionId& session_id,
                                                              const core::RunId& run_id) = 0;
};

}  // namespace quorvantis::session
