#pragma once
// Run admission fencing inside a caller's open transaction: a fenced write lands only while its
// lease is still the session's admitted, unexpired owner. Nothing here writes.

#include <optional>
#include <string_view>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite.hpp"

namespace quorvantis::storage::management {

inline constexpr std::string_view kNoActiveOwner = "run has no active owner lease";
inline constexpr std::string_view kStaleOwner = "stale admission owner";
inline constexpr std::string_view kLeaseExpired = "run admission lease expired";

// The session's stored lease, if any.
session::StoreResult<std::optional<session::RunAdmissionLease>> load_session_admission(
    sqlite::Connection& connection, std::string_view namespace_id, std::string_view session_id);
// The stored lease must be the caller's (target, admission, host, generation) and expire after `now`.
session::StoreResult<void> ensure_active_owner(const session::RunAdmissionLease& stored,
                                               const session::RunAdmissionLease& lease, base::Timestamp now);
// The fence check of every fenced write; the stale-fence kind when the lease no longer owns the run.
session::StoreResult<void> ensure_run_admission_in_transaction(sqlite::Connection& connection,
                                                               const session::RunAdmissionLease& lease,
                                                               base::Timestamp now);

}  // namespace quorvantis::storage::management
