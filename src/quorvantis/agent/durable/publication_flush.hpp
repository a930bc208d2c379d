#pragma once
// Delivery of the stream publications a session's run evidence left in the store's outbox: each
// pending target of each publication goes to the bound stream archive or replay event log and is
// acknowledged once all its items are delivered, so the store can drop the entry. A target that
// failed stays pending and is delivered again, from its first item, by a later flush.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/durable/recorder.hpp"
#include "quorvantis/session/publication.hpp"

namespace quorvantis::agent::durable {

inline constexpr std::string_view kArchiveSinkName = "archive";
inline constexpr std::string_view kReplaySinkName = "replay";

// One publication's pending targets, archive then replay; an archive failure is reported over a
// replay one, and neither keeps the other target from being attempted.
boost::asio::awaitable<std::expected<void, AgentDurabilityError>> publish_stream_publication(
    const RunRecorder& recorder, const session::PendingStreamPublication& publication);

// Every publication of the store's read of the pending ones, one after another; the read's failure,
// or the first delivery's once all were attempted.
boost::asio::awaitable<std::expected<void, AgentDurabilityError>> publish_all_pending(
    const RunRecorder& recorder, session::StoreResult<std::vector<session::PendingStreamPublication>> pending);

// The recorder's flush (`RunRecorder::flush_publications`).
boost::asio::awaitable<std::expected<void, AgentDurabilityError>> flush_pending_stream_publications(
    const RunRecorder& recorder);

}  // namespace quorvantis::agent::durable
