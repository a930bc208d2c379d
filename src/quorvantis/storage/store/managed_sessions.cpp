// Managed sessions: idempotent creation and updates, deletion fences and tombstones, with or
// without host events, and the continuation fence (the bodies are in managed_sessions.cpp).
#include <utility>

#include "quorvantis/storage/rows/session_mutations.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/transactions/managed_sessions.hpp"

namespace quorvantis::storage {

using session::PendingHostEventPublication;
using session::SessionRecord;

StoreFuture<SessionRecord> SqliteSessionStore::create_session_idempotent(SessionRecord record,
                                                                        const std::string& idempotency_key,
                                                                        const std::string& command_fingerprint) {
  return create_session_idempotent_with_host_events(std::move(record), idempotency_key, command_fingerprint, {});
}

StoreFuture<SessionRecord> SqliteSessionStore::create_session_idempotent_with_host_events(
    SessionRecord record, const std::string& idempotency_key, const std::string& command_fingerprint,
    std::vector<PendingHostEventPublication> publications) {
  managed::CreateSession command{std::move(record), idempotency_key, command_fingerprint, std::move(publications)};
  return run_locked(immediate([command = std::move(command), clock = clock_](sqlite::Connection& connection) {
    return managed::create_session(connection, *clock, command);
  }));
}

StoreFuture<std::optional<SessionRecord>> SqliteSessionStore::load_session_mutation_receipt(
    const std::string& namespace_id, const std::string& idempotency_key, const std::string& command_fingerprint) {
  return run_locked([namespace_id = namespace_id, key = idempotency_key,
                     fingerprint = command_fingerprint](sqlite::Connection& connection) {
    return management::load_session_mutation_receipt(connection, namespace_id, key, fingerprint);
  });
}

StoreFuture<SessionRecord> SqliteSessionStore::update_managed_session(session::UpdateManagedSession update,
                                                                     const std::string& command_fingerprint) {
  return update_managed_session_with_host_events(std::move(update), command_fingerprint, {});
}

StoreFuture<SessionRecord> SqliteSessionStore::update_managed_session_with_host_events(
    session::UpdateManagedSession update, const std::string& command_fingerprint,
    std::vector<PendingHostEventPublication> publications) {
  managed::UpdateSession command{std::move(update), command_fingerprint, std::move(publications)};
  return run_locked(immediate([command = std::move(command), clock = clock_](sqlite::Connection& connection) {
    return managed::update_session(connection, *clock, command);
  }));
}

StoreFuture<SessionRecord> SqliteSessionStore::acquire_session_deletion_fence(
    const core::SessionId& session_id, std::uint64_t expected_revision, const std::string& fence_id,
    const std::string& requested_by, const std::string& idempotency_key, const std::string& command_fingerprint) {
  managed::AcquireDeletionFence command{session_id.str(), expected_revision, fence_id,
                                        requested_by,     idempotency_key,   command_fingerprint};
  return run_locked(immediate([command = std::move(command), clock = clock_](sqlite::Connection& connection) {
    return managed::acquire_deletion_fence(connection, *clock, command);
  }));
}

StoreFuture<SessionRecord> SqliteSessionStore::tombstone_session(const core::SessionId& session_id,
                                                                const std::string& fence_id) {
  return run_locked(immediate([session_id = session_id.str(), fence_id = fence_id,
                               clock = clock_](sqlite::Connection& connection) {
    return managed::tombstone_session(connection, *clock, session_id, fence_id);
  }));
}

StoreFuture<SessionRecord> SqliteSessionStore::tombstone_session_idempotent_with_host_events(
    const core::SessionId& session_id, const std::string& fence_id, const std::string& idempotency_key,
    const std::string& command_fingerprint, std::vector<PendingHostEventPublication> publications) {
  managed::IdempotentTombstone command{session_id.str(), fence_id, idempotency_key, command_fingerprint,
                                       std::move(publications)};
  return run_locked(immediate([command = std::move(command), clock = clock_](sqlite::Connection& connection) {
    return managed::tombstone_session_idempotent(connection, *clock, command);
  }));
}

StoreFuture<session::SessionContinuationFence> SqliteSessionStore::session_continuation_fence(
    const std::string& namespace_id, const core::SessionId& session_id) {
  return run_locked([namespace_id = namespace_id, session_id = session_id.str()](sqlite::Connection& connection) {
    return managed::continuation_fence(connection, namespace_id, session_id);
  });
}

}  // namespace quorvantis::storage
