#pragma once
// The SQLite replay event log: every event of a scope kept in `replay_events`, the scope's saved
// snapshot in `replay_snapshot_records`, and live delivery through the storage's in-memory log.
// The database is the record of truth and is always written first; the live log is told before the
// connection lock is released, so it offers the storage's events in the order they were stored, and
// only feeds subscribers. A subscription registers on the live log before it reads its backlog from
// the database, so no event appended meanwhile is lost.

#include <cstddef>
#include <optional>
#include <vector>

#include "quorvantis/storage/storage.hpp"
#include "quorvantis/stream/in_memory_replay_log.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::storage {

class SqliteReplayEventLog final : public stream::ReplayEventLog, public stream::ReplayCatchupSource {
 public:
  // Copies share the connection and the live log.
  SqliteReplayEventLog(ConnectionHandle connection, stream::InMemoryReplayEventLog live)
      : connection_(std::move(connection)), live_(std::move(live)) {}

  // A new, private, fully migrated database with a live log of its own.
  static stream::ReplayResult<SqliteReplayEventLog> in_memory();
  stream::ReplayResult<ConnectionGuard> replay_lock() const { return lock_replay_connection(connection_); }

  // Stored, compared and broadcast under `scope`, whatever scope the event names.
  stream::ReplayTask<void> append(stream::ReplayScope scope, stream::ReplayEvent event) override;
  stream::ReplayTask<std::vector<stream::ReplayEvent>> replay_after(const stream::ReplayScope& scope,
                                                                    std::optional<stream::ReplayCursor> cursor,
                                                                    std::optional<std::size_t> limit) override;
  stream::ReplayTask<stream::ReplaySubscription> subscribe(stream::ReplayScope scope,
                                                           std::optional<stream::ReplayCursor> cursor) override;
  // The saved snapshot, whatever came after it; without one, a snapshot built from every event of
  // the scope (not stored).
  stream::ReplayTask<stream::ReplaySnapshot> compact_snapshot(const stream::ReplayScope& scope) override;
  // Subscriptions catch up from the database.
  stream::ReplayTask<std::vector<stream::ReplayEvent>> catch_up_after(const stream::ReplayScope& scope,
                                                                      std::optional<stream::ReplayCursor> cursor,
                                                                      std::optional<std::size_t> limit) override;

  // Replaces the scope's saved snapshot; runs on the calling thread.
  stream::ReplayResult<void> save_snapshot(stream::ReplayScope scope, stream::ReplaySnapshot snapshot);

 private:
  ConnectionHandle connection_;
  stream::InMemoryReplayEventLog live_;
};

}  // namespace quorvantis::storage
