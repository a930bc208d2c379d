#pragma once
// The host-event outbox and the durable log it drains into. A change queues its host events inside
// its own transaction, so it never commits without them and a repeat queues nothing twice; a
// materialization moves queued events into the log under consecutive positions, exactly once.
// Every function here runs on the caller's locked connection and, where it writes, inside the
// caller's open transaction; none begins, commits or rolls back.

#include <cstddef>
#include <optional>
#include <vector>

#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::host_events {

// Validates every publication, then queues the new ones under the next enqueue sequences, in list
// order. A key already queued or materialized must hold the same publication. After an error the
// caller must roll its transaction back.
session::StoreResult<void> enqueue_host_event_publications_in_transaction(
    sqlite::Connection& connection, const std::vector<session::PendingHostEventPublication>& publications);

// Fails when another key already uses the publication's event id, in the log or in the outbox.
session::StoreResult<void> ensure_event_id_available(sqlite::Connection& connection,
                                                     const session::PendingHostEventPublication& publication);
// The log's record under the publication's key, if it was materialized.
session::StoreResult<std::optional<session::DurableHostEventRecord>> load_materialized_by_publication_key(
    sqlite::Connection& connection, const session::PendingHostEventPublication& publication);
session::SessionStoreError publication_conflict(const session::PendingHostEventPublication& publication);

// Pending and materialize take 1 to 500 entries at a time.
session::StoreResult<void> check_batch_limit(std::size_t limit);
// The oldest queued publications, at most `limit`; changes nothing.
session::StoreResult<std::vector<session::PendingHostEventPublication>> pending_host_event_publications(
    sqlite::Connection& connection, std::size_t limit);
// Moves the oldest `limit` queued publications into the log, in queue order.
session::StoreResult<std::vector<session::DurableHostEventRecord>> materialize_host_event_publications_in_transaction(
    sqlite::Connection& connection, std::size_t limit);

}  // namespace quorvantis::storage::host_events
