// Fenced replay events: events of a run land only while its admission lease owns the run.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/host_events.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/domain.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::SessionStoreError;

// One event as its row will hold it, made before the connection is locked.
struct PreparedReplayEvent {
  std::int64_t sequence = 0;
  std::string record;
  std::string created_at;
};

// Every event must be of the lease's run and fit its columns; nothing is written otherwise, and an
// event of another run is refused whatever the fence would say.
StoreResult<std::vector<PreparedReplayEvent>> prepare_replay_events(const session::RunAdmissionLease& lease,
                                                                    const std::vector<stream::ReplayEvent>& events) {
  const auto scope = stream::run_scope(lease.target.run_id);
  std::vector<PreparedReplayEvent> prepared;
  prepared.reserve(events.size());
  for (const auto& event : events) {
    if (event.scope != scope) {
      return std::unexpected(SessionStoreError::record_conflict(fmt::format(
          "replay event scope {} does not match admission run {}", event.scope.str(), lease.target.run_id)));
    }
    auto sequence = sqlite::checked_sql_integer(event.sequence);
    if (!sequence) return base::forward_error(std::move(sequence));
    auto record = sqlite::serialize_json_record(event);
    if (!record) return base::forward_error(std::move(record));
    prepared.push_back({*sequence, std::move(*record), format_column_time(event.timestamp)});
  }
  return prepared;
}

}  // namespace

StoreFuture<void> SqliteSessionStore::append_replay_events_fenced(const session::RunAdmissionLease& lease,
                                                                  std::vector<stream::ReplayEvent> events) {
  auto prepared = prepare_replay_events(lease, events);
  auto precheck = precheck_of(prepared);
  auto append = [clock = clock_, lease, events = std::move(events),
                 prepared = std::move(prepared)](sqlite::Connection& connection) -> StoreResult<void> {
    if (auto owned = management::ensure_run_admission_in_transaction(connection, lease, clock->now()); !owned) {
      return owned;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& row = (*prepared)[i];
      auto inserted = domain::insert_exact_replay_event(connection, domain::EvidenceTable::replay_events, "replay",
                                                        events[i].scope.view(), row.sequence, row.record, events[i],
                                                        row.created_at);
      if (!inserted) return inserted;
    }
    // The append carries no host events; the outbox pass keeps one write path for every fenced write.
    return host_events::enqueue_host_event_publications_in_transaction(connection, {});
  };
  return run_locked_after(std::move(precheck), immediate(std::move(append)));
}

}  // namespace quorvantis::storage
