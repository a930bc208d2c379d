#pragma once
// The host-event publication outbox as a change writes into it, inside the change's own
// transaction: a change never commits without its host events, and a repeat queues nothing twice.

#include <vector>

#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite.hpp"

namespace quorvantis::storage::host_events {

// Validates every publication, then queues the new ones under the next enqueue sequences, in list
// order. A key already queued or materialized must hold the same publication. After an error the
// caller must roll its transaction back.
session::StoreResult<void> enqueue_host_event_publications_in_transaction(
    sqlite::Connection& connection, const std::vector<session::PendingHostEventPublication>& publications);

}  // namespace quorvantis::storage::host_events
