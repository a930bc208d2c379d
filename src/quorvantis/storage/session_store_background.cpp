// Background subagent attempts; every operation here is counted by the store's tracker.
// Not built yet: each operation answers "unsupported" and touches nothing.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::record_background_subagent_acceptance(
    session::BackgroundSubagentRecord record) {
  return SessionStore::record_background_subagent_acceptance(std::move(record));
}

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::update_background_subagent_execution(
    session::BackgroundSubagentRecord record) {
  return SessionStore::update_background_subagent_execution(std::move(record));
}

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::heartbeat_background_subagent(
    const std::string& attempt_id, const std::string& host_instance_id, std::uint64_t fencing_generation,
    base::Timestamp lease_expires_at) {
  return SessionStore::heartbeat_background_subagent(
      attempt_id, host_instance_id, fencing_generation, lease_expires_at);
}

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::commit_background_subagent_terminal(
    session::BackgroundSubagentTerminalCommit commit) {
  return SessionStore::commit_background_subagent_terminal(std::move(commit));
}

StoreFuture<session::BackgroundSubagentArtifact> SqliteSessionStore::load_background_subagent_artifact(
    const std::string& artifact_ref) {
  return SessionStore::load_background_subagent_artifact(artifact_ref);
}

StoreFuture<std::vector<session::BackgroundSubagentRecord>> SqliteSessionStore::expire_background_subagent_retention(
    const std::string& namespace_id, base::Timestamp now, std::size_t limit) {
  return SessionStore::expire_background_subagent_retention(namespace_id, now, limit);
}

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::record_background_subagent_terminal(
    session::BackgroundSubagentRecord record) {
  return SessionStore::record_background_subagent_terminal(std::move(record));
}

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::load_background_subagent(
    const std::string& attempt_id) {
  return SessionStore::load_background_subagent(attempt_id);
}

StoreFuture<std::vector<session::BackgroundSubagentRecord>> SqliteSessionStore::list_background_subagents(
    const std::string& namespace_id, const std::optional<std::string>& parent_session_id, std::size_t limit) {
  return SessionStore::list_background_subagents(namespace_id, parent_session_id, limit);
}

StoreFuture<std::vector<session::BackgroundSubagentRecord>> SqliteSessionStore::list_pending_background_subagents(
    const std::string& namespace_id, const std::optional<std::string>& parent_session_id, std::size_t limit) {
  return SessionStore::list_pending_background_subagents(namespace_id, parent_session_id, limit);
}

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::claim_background_subagent_delivery(
    const std::string& attempt_id, session::DurableBackgroundSubagentDeliveryClaim claim) {
  return SessionStore::claim_background_subagent_delivery(attempt_id, std::move(claim));
}

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::acknowledge_background_subagent_delivery(
    const std::string& attempt_id, const std::string& claim_id) {
  return SessionStore::acknowledge_background_subagent_delivery(attempt_id, claim_id);
}

StoreFuture<session::BackgroundSubagentRecord> SqliteSessionStore::release_background_subagent_delivery(
    const std::string& attempt_id, const std::string& claim_id, std::optional<std::string> release) {
  return SessionStore::release_background_subagent_delivery(attempt_id, claim_id, std::move(release));
}

StoreFuture<session::BackgroundSubagentContinuationReceipt> SqliteSessionStore::acquire_background_subagent_continuation(
    session::AcquireBackgroundSubagentContinuation request) {
  return SessionStore::acquire_background_subagent_continuation(std::move(request));
}

StoreFuture<std::vector<session::BackgroundSubagentRecord>> SqliteSessionStore::reconcile_background_subagents(
    const std::string& namespace_id, base::Timestamp now) {
  return SessionStore::reconcile_background_subagents(namespace_id, now);
}

}  // namespace quorvantis::storage
