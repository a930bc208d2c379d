// Operations of the SQLite store that are not built yet: each completes at once with the
// "unsupported" error and touches nothing. They go as the operations land.
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

namespace {

template <class T>
StoreFuture<T> not_built() {
  co_return std::unexpected(session::SessionStoreError::unsupported());
}

}  // namespace

using namespace session;

// clang-format off
StoreFuture<void> SqliteSessionStore::claim_hitl_resume(HitlResumeClaim) { return not_built<void>(); }
StoreFuture<void> SqliteSessionStore::mark_hitl_resume_started(const core::SessionId&, const core::RunId&, const std::string&) { return not_built<void>(); }
StoreFuture<void> SqliteSessionStore::release_hitl_resume_claim(const core::SessionId&, const core::RunId&, const std::string&) { return not_built<void>(); }
StoreFuture<std::vector<PendingStreamPublication>> SqliteSessionStore::pending_stream_publications(const core::SessionId&) { return not_built<std::vector<PendingStreamPublication>>(); }
StoreFuture<void> SqliteSessionStore::acknowledge_stream_publication(const std::string&, StreamPublicationTarget) { return not_built<void>(); }
StoreFuture<SessionResumeSnapshot> SqliteSessionStore::resume_snapshot(const core::SessionId&, const core::RunId&) { return not_built<SessionResumeSnapshot>(); }
StoreFuture<CompactRunTrace> SqliteSessionStore::compact_run_trace(const core::SessionId&, const core::RunId&) { return not_built<CompactRunTrace>(); }
StoreFuture<CompactSessionTrace> SqliteSessionStore::compact_session_trace(const core::SessionId&) { return not_built<CompactSessionTrace>(); }
// clang-format on

}  // namespace quorvantis::storage
