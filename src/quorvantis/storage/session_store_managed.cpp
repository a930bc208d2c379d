// Managed sessions: idempotent creation, updates, deletion fences and tombstones.
// Not built yet: each operation answers "unsupported" and touches nothing.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

StoreFuture<session::SessionRecord> SqliteSessionStore::create_session_idempotent(
    session::SessionRecord record, const std::string& idempotency_key,
    const std::string& command_fingerprint) {
  return SessionStore::create_session_idempotent(std::move(record), idempotency_key, command_fingerprint);
}

StoreFuture<session::SessionRecord> SqliteSessionStore::create_session_idempotent_with_host_events(
    session::SessionRecord record, const std::string& idempotency_key, const std::string& command_fingerprint,
    std::vector<session::PendingHostEventPublication> publications) {
  return SessionStore::create_session_idempotent_with_host_events(
      std::move(record), idempotency_key, command_fingerprint, std::move(publications));
}

StoreFuture<std::optional<session::SessionRecord>> SqliteSessionStore::load_session_mutation_receipt(
    const std::string& namespace_id, const std::string& idempotency_key,
    const std::string& command_fingerprint) {
  return SessionStore::load_session_mutation_receipt(namespace_id, idempotency_key, command_fingerprint);
}

StoreFuture<session::SessionRecord> SqliteSessionStore::update_managed_session(
    session::UpdateManagedSession update, const std::string& command_fingerprint) {
  return SessionStore::update_managed_session(std::move(update), command_fingerprint);
}

StoreFuture<session::SessionRecord> SqliteSessionStore::update_managed_session_with_host_events(
    session::UpdateManagedSession update, const std::string& command_fingerprint,
    std::vector<session::PendingHostEventPublication> publications) {
  return SessionStore::update_managed_session_with_host_events(
      std::move(update), command_fingerprint, std::move(publications));
}

StoreFuture<session::SessionRecord> SqliteSessionStore::acquire_session_deletion_fence(
    const core::SessionId& session_id, std::uint64_t expected_revision, const std::string& fence_id,
    const std::string& requested_by, const std::string& idempotency_key,
    const std::string& command_fingerprint) {
  return SessionStore::acquire_session_deletion_fence(
      session_id, expected_revision, fence_id, requested_by, idempotency_key, command_fingerprint);
}

StoreFuture<session::SessionRecord> SqliteSessionStore::tombstone_session(const core::SessionId& session_id,
    const std::string& fence_id) {
  return SessionStore::tombstone_session(session_id, fence_id);
}

StoreFuture<session::SessionRecord> SqliteSessionStore::tombstone_session_idempotent_with_host_events(
    const core::SessionId& session_id, const std::string& fence_id, const std::string& idempotency_key,
    const std::string& command_fingerprint, std::vector<session::PendingHostEventPublication> publications) {
  return SessionStore::tombstone_session_idempotent_with_host_events(
      session_id, fence_id, idempotency_key, command_fingerprint, std::move(publications));
}

StoreFuture<session::SessionContinuationFence> SqliteSessionStore::session_continuation_fence(
    const std::string& namespace_id, const core::SessionId& session_id) {
  return SessionStore::session_continuation_fence(namespace_id, session_id);
}

}  // namespace quorvantis::storage
