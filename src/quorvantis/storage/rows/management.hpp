#pragma once
// Run admissions inside a caller's open transaction: admitting a run under a lease with a fencing
// generation, the fence every write of the run passes (its lease must still be the session's
// admitted, unexpired owner), and the end of a run whose lease expired. None of these begins,
// commits or rolls back; after an error the caller rolls its transaction back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::management {

inline constexpr std::string_view kNoActiveOwner = "run has no active owner lease";
inline constexpr std::string_view kStaleOwner = "stale admission owner";
inline constexpr std::string_view kLeaseExpired = "run admission lease expired";

// The terminal diagnostic, and preview, of a run whose host let its lease expire.
inline constexpr std::string_view kOrphanCode = session::kLeaseExpiredCode;
inline constexpr std::string_view kOrphanMessage = session::kLeaseExpiredMessage;

// The resume claim of a waiting run, one row per (session, run).
inline constexpr std::string_view kLoadResumeClaim =
    "SELECT record FROM hitl_resume_claims WHERE session_id = ?1 AND run_id = ?2";
inline constexpr std::string_view kDeleteLeaseOfGeneration =
    "DELETE FROM run_admissions WHERE namespace_id = ?1 AND session_id = ?2 AND generation = ?3";

// The session's stored lease, if any, live or expired.
session::StoreResult<std::optional<session::RunAdmissionLease>> load_session_admission(sqlite::Connection& connection,
                                                                                       std::string_view namespace_id,
                                                                                       std::string_view session_id);
// The stored lease must be the caller's (target, admission, host, generation) and expire after `now`.
session::StoreResult<void> ensure_active_owner(const session::RunAdmissionLease& stored,
                                               const session::RunAdmissionLease& lease, base::Timestamp now);
// The fence check of every fenced write; the stale-fence kind when the lease no longer owns the run.
session::StoreResult<void> ensure_run_admission_in_transaction(sqlite::Connection& connection,
                                                               const session::RunAdmissionLease& lease,
                                                               base::Timestamp now);

// The receipt of an earlier admission command under the key; another fingerprint is the
// idempotency conflict.
session::StoreResult<std::optional<session::RunAdmissionReceipt>> load_admission_receipt(
    sqlite::Connection& connection, std::string_view namespace_id, std::string_view idempotency_key,
    std::string_view command_fingerprint);
// The session's next fencing generation: 1 first, then one more at every admission.
session::StoreResult<std::uint64_t> next_generation(sqlite::Connection& connection, std::string_view namespace_id,
                                                    std::string_view session_id);
// Admits the command's run as the session's one active run; a repeat of the command is answered by
// its stored receipt. An expired lease of the session is taken over: its run is ended first.
session::StoreResult<session::RunAdmissionReceipt> acquire_run_admission_in_transaction(
    sqlite::Connection& connection, const base::Clock& clock, const session::AcquireRunAdmission& command);

// How long a record nothing renews stays its owner's: a preflight resume claim, or an active run
// admitted under no lease. As long as the runtime's admission leases last; past it, the owner is
// taken to be gone and the claim or run becomes recoverable.
inline constexpr std::chrono::seconds kAbandonedPreflightClaimAge{30};
inline constexpr std::chrono::seconds kUnownedRunAge{30};

// Whether an active run that no lease owns has been left by its owner: it is neither waiting (a
// waiting run waits for a person, not for its owner) nor ended, and its owner is gone. Where the
// run's lock can be judged here (transactions/run_locks.hpp) it decides alone: held, the owner
// lives however old the run; left unheld, the owner is gone. Otherwise the owner is taken to be
// gone once, for `kUnownedRunAge`, nothing has written the run and its owner has not renewed it
// (`renew_unowned_run`).
session::StoreResult<bool> unowned_run_is_abandoned(sqlite::Connection& connection, const session::RunRecord& run,
                                                    base::Timestamp now);
// Marks the active run as renewed by its owner at `now`, which keeps it its owner's for another
// `kUnownedRunAge`; the run record itself is left as it is. False, and nothing written, when the
// run is gone, ended or waiting: nothing is left to keep.
session::StoreResult<bool> renew_unowned_run(sqlite::Connection& connection, std::string_view session_id,
                                             std::string_view run_id, base::Timestamp now);
// Cancels an active run that no lease owns and that nothing has written for `kUnownedRunAge`, as an
// orphan is cancelled; the change is announced. A run written more recently is left alone (false).
session::StoreResult<bool> terminalize_unowned_run(sqlite::Connection& connection, session::RunRecord& run,
                                                   base::Timestamp now);

// The session's active run, when the caller knows no lease holds the session, ended as
// `terminalize_unowned_run` judges it; the session record then names no active run. False when
// the session names none or its run is left as it was.
session::StoreResult<bool> end_unowned_active_run(sqlite::Connection& connection, session::SessionRecord& session,
                                                  base::Timestamp now);

// Cancels the run of an expired lease unless it already ended, and settles the resume claim of the
// waiting run it was resuming; the changed runs are announced.
session::StoreResult<void> terminalize_orphan(sqlite::Connection& connection, const session::RunAdmissionLease& lease,
                                              base::Timestamp now);
// Queues the run_changed (and output_available) host events of `runs` under keys derived from
// `reason`, so the same reason and runs queue nothing twice.
session::StoreResult<void> enqueue_authoritative_run_publications(sqlite::Connection& connection,
                                                                  std::string_view reason,
                                                                  std::span<const session::RunRecord> runs);

}  // namespace quorvantis::storage::management
