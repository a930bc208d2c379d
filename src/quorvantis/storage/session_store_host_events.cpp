// The host-event outbox, the durable log, its replay pages and its fence.
// Not built yet: each operation answers "unsupported" and touches nothing.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

StoreFuture<void> SqliteSessionStore::enqueue_host_event_publications(
    std::vector<session::PendingHostEventPublication> publications) {
  return SessionStore::enqueue_host_event_publications(std::move(publications));
}

StoreFuture<std::vector<session::PendingHostEventPublication>> SqliteSessionStore::pending_host_event_publications(
    std::size_t limit) {
  return SessionStore::pending_host_event_publications(limit);
}

StoreFuture<std::vector<session::DurableHostEventRecord>> SqliteSessionStore::materialize_host_event_publications(
    std::size_t limit) {
  return SessionStore::materialize_host_event_publications(limit);
}

StoreFuture<session::DurableHostEventPage> SqliteSessionStore::replay_host_events(
    session::DurableHostEventQuery query) {
  return SessionStore::replay_host_events(std::move(query));
}

StoreFuture<std::optional<std::uint64_t>> SqliteSessionStore::host_event_fence(
    const session::DurableHostEventScope& scope, const std::vector<session::DurableHostEventClass>& classes) {
  return SessionStore::host_event_fence(scope, classes);
}

}  // namespace quorvantis::storage
