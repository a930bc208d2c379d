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
// clang-format on

}  // namespace quorvantis::storage
