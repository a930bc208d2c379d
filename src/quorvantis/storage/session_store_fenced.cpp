// Fenced replay events: events of a run land only while its admission lease owns the run.
// Not built yet: each operation answers "unsupported" and touches nothing.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

StoreFuture<void> SqliteSessionStore::append_replay_events_fenced(const session::RunAdmissionLease& lease,
    std::vector<stream::ReplayEvent> events) {
  return SessionStore::append_replay_events_fenced(lease, std::move(events));
}

}  // namespace quorvantis::storage
