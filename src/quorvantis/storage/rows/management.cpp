#include "quorvantis/storage/rows/management.hpp"

#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::management {

namespace {

using session::SessionStoreError;

constexpr std::string_view kLoadAdmission =
    "SELECT record FROM run_admissions WHERE namespace_id = ?1 AND session_id = ?2";

}  // namespace

session::StoreResult<std::optional<session::RunAdmissionLease>> load_session_admission(
    sqlite::Connection& connection, std::string_view namespace_id, std::string_view session_id) {
  return sqlite::query_optional_record<session::RunAdmissionLease>(connection, kLoadAdmission, namespace_id,
                                                                   session_id);
}

session::StoreResult<void> ensure_active_owner(const session::RunAdmissionLease& stored,
                                               const session::RunAdmissionLease& lease, base::Timestamp now) {
  const bool same_owner = stored.target == lease.target && stored.admission_id == lease.admission_id &&
                          stored.host_instance_id == lease.host_instance_id &&
                          stored.fencing_generation == lease.fencing_generation;
  if (!same_owner) return std::unexpected(SessionStoreError::stale_fence(kStaleOwner));
  if (stored.lease_expires_at <= now) return std::unexpected(SessionStoreError::stale_fence(kLeaseExpired));
  return {};
}

session::StoreResult<void> ensure_run_admission_in_transaction(sqlite::Connection& connection,
                                                               const session::RunAdmissionLease& lease,
                                                               base::Timestamp now) {
  auto stored = load_session_admission(connection, lease.target.namespace_id, lease.target.session_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::unexpected(SessionStoreError::stale_fence(kNoActiveOwner));
  return ensure_active_owner(**stored, lease, now);
}

}  // namespace quorvantis::storage::management
