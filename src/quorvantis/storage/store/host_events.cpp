// The host-event outbox, the durable log, its replay pages and its fence.
#include <utility>

#include "quorvantis/storage/rows/host_events.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/transactions/host_event_replay.hpp"

namespace quorvantis::storage {

using session::DurableHostEventRecord;
using session::PendingHostEventPublication;

StoreFuture<void> SqliteSessionStore::enqueue_host_event_publications(
    std::vector<PendingHostEventPublication> publications) {
  // An empty list still reads the counter and commits a transaction that wrote nothing.
  return run_locked(immediate([publications = std::move(publications)](sqlite::Connection& connection) {
    return host_events::enqueue_host_event_publications_in_transaction(connection, publications);
  }));
}

StoreFuture<std::vector<PendingHostEventPublication>> SqliteSessionStore::pending_host_event_publications(
    std::size_t limit) {
  return run_locked_after(host_events::check_batch_limit(limit), [limit](sqlite::Connection& connection) {
    return host_events::pending_host_event_publications(connection, limit);
  });
}

StoreFuture<std::vector<DurableHostEventRecord>> SqliteSessionStore::materialize_host_event_publications(
    std::size_t limit) {
  return run_locked_after(host_events::check_batch_limit(limit),
                          immediate([limit](sqlite::Connection& connection) {
                            return host_events::materialize_host_event_publications_in_transaction(connection,
                                                                                                  limit);
                          }));
}

StoreFuture<session::DurableHostEventPage> SqliteSessionStore::replay_host_events(
    session::DurableHostEventQuery query) {
  auto statement = host_events::replay_statement(query);
  auto precheck = precheck_of(statement);
  return run_locked_after(std::move(precheck), [query = std::move(query), statement = std::move(statement)](
                                                   sqlite::Connection& connection) {
    return host_events::replay_host_events(connection, query, *statement);
  });
}

StoreFuture<std::optional<std::uint64_t>> SqliteSessionStore::host_event_fence(
    const session::DurableHostEventScope& scope, const std::vector<session::DurableHostEventClass>& classes) {
  auto statement = host_events::fence_statement(scope, classes);
  auto precheck = precheck_of(statement);
  return run_locked_after(std::move(precheck), [statement = std::move(statement)](sqlite::Connection& connection) {
    return host_events::host_event_fence(connection, *statement);
  });
}

}  // namespace quorvantis::storage
