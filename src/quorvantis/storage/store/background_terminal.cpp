// The terminal write of a background attempt, with its result inline or as an artifact, and the
// read of an artifact. Both terminal operations share one transaction body; only the commit may
// carry an artifact and its quota.

#include <string>
#include <utility>

#include "quorvantis/storage/transactions/background_terminal.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::BackgroundSubagentArtifact;
using session::BackgroundSubagentRecord;
using session::SessionStoreError;

StoreResult<BackgroundSubagentArtifact> load_background_subagent_artifact_sync(sqlite::Connection& connection,
                                                                              const base::Clock& clock,
                                                                              const std::string& artifact_ref) {
  auto artifact = background::load_artifact_row(connection, artifact_ref);
  if (!artifact) return base::forward_error(std::move(artifact));
  // An artifact whose time is up is gone for readers, even before retention expiry deletes it.
  if (!*artifact || (*artifact)->expires_at <= clock.now()) {
    return std::unexpected(SessionStoreError::not_found(artifact_ref));
  }
  if (!(*artifact)->is_valid()) {
    return std::unexpected(SessionStoreError::record_conflict(background::kArtifactIntegrity));
  }
  return std::move(**artifact);
}

}  // namespace

std::shared_ptr<background::ArtifactSizes> SqliteSessionStore::new_artifact_sizes() {
  return std::make_shared<background::ArtifactSizes>();
}

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::commit_background_subagent_terminal(
    session::BackgroundSubagentTerminalCommit commit) {
  auto work = [commit = std::move(commit), clock = clock_, sizes = artifact_sizes_](sqlite::Connection& connection) {
    auto body = [&](sqlite::Connection& open) {
      return background::commit_background_terminal_transaction(open, commit.record, commit.artifact, commit.quota,
                                                                clock->now(), *sizes);
    };
    return sizes->in_transaction(connection, body);
  };
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<BackgroundSubagentRecord> SqliteSessionStore::record_background_subagent_terminal(
    BackgroundSubagentRecord record) {
  auto work = immediate([record = std::move(record), clock = clock_, sizes = artifact_sizes_](
                            sqlite::Connection& connection) {
    return background::commit_background_terminal_transaction(connection, record, std::nullopt, std::nullopt,
                                                              clock->now(), *sizes);
  });
  co_return co_await run_tracked(std::move(work));
}

StoreFuture<BackgroundSubagentArtifact> SqliteSessionStore::load_background_subagent_artifact(
    const std::string& artifact_ref) {
  auto work = [artifact_ref = artifact_ref, clock = clock_](sqlite::Connection& connection) {
    return load_background_subagent_artifact_sync(connection, *clock, artifact_ref);
  };
  co_return co_await run_tracked(std::move(work));
}

}  // namespace quorvantis::storage
