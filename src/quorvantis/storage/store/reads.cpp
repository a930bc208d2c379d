// What a caller reads back after a commit: the stream publications it still owes, the snapshot a
// run resumes from, and compact traces of a run and a session.
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/store/trace_helpers.hpp"

namespace quorvantis::storage {

namespace {

using session::PendingStreamPublication;
using session::SessionStoreError;

constexpr std::string_view kPending =
    "SELECT record FROM stream_publication_outbox\nWHERE session_id = ?1 AND (archive_pending != 0 OR "
    "replay_pending != 0)\nORDER BY created_at ASC, publication_id ASC";
constexpr std::string_view kPublication = "SELECT record FROM stream_publication_outbox WHERE publication_id = ?1";
constexpr std::string_view kUpdatePublication =
    "UPDATE stream_publication_outbox\nSET record = ?2, archive_pending = ?3, replay_pending = ?4, updated_at = ?5\n"
    "WHERE publication_id = ?1";
constexpr std::string_view kDeletePublication = "DELETE FROM stream_publication_outbox WHERE publication_id = ?1";
constexpr std::string_view kRunContext = "SELECT record FROM run_context_records\nWHERE session_id = ?1 AND run_id = ?2";

StoreResult<void> acknowledge(sqlite::Connection& connection, const std::string& publication_id,
                              session::StreamPublicationTarget target, const base::Clock& clock) {
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  auto text = sqlite::query_optional_text(connection, kPublication, publication_id);
  if (!text) return base::forward_error(std::move(text));
  // An entry already gone (or never there) owes nothing.
  if (!*text) return transaction->commit();
  auto publication = sqlite::deserialize_json_record<PendingStreamPublication>(**text);
  if (!publication) return base::forward_error(std::move(publication));
  const bool archive = target == session::StreamPublicationTarget::archive;
  (archive ? publication->archive_pending : publication->replay_pending) = false;
  const bool other_owed = archive ? publication->replay_pending : publication->archive_pending;
  if (other_owed) {
    auto encoded = sqlite::serialize_json_record(*publication);
    if (!encoded) return base::forward_error(std::move(encoded));
    auto updated = sqlite::execute_statement(connection, kUpdatePublication, publication_id, *encoded,
                                             std::int64_t{publication->archive_pending ? 1 : 0},
                                             std::int64_t{publication->replay_pending ? 1 : 0},
                                             format_column_time(clock.now()));
    if (!updated) return base::forward_error(std::move(updated));
  } else {
    auto deleted = sqlite::execute_statement(connection, kDeletePublication, publication_id);
    if (!deleted) return base::forward_error(std::move(deleted));
  }
  return transaction->commit();
}

StoreResult<std::optional<context::ResumableState>> run_context(sqlite::Connection& connection,
                                                                const std::string& session_id,
                                                                const std::string& run_id) {
  auto text = sqlite::query_optional_text(connection, kRunContext, session_id, run_id);
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return std::optional<context::ResumableState>();
  auto state = sqlite::deserialize_json_record<context::ResumableState>(**text);
  if (!state) return base::forward_error(std::move(state));
  return std::optional(std::move(*state));
}

StoreResult<session::CompactRunTrace> run_trace(sqlite::Connection& connection, const std::string& session_id,
                                                const std::string& run_id) {
  auto run = records::load_run_record(connection, session_id, run_id);
  if (!run) return base::forward_error(std::move(run));
  auto checkpoints = trace_helpers::load_checkpoint_ids(connection, session_id, run_id);
  if (!checkpoints) return base::forward_error(std::move(checkpoints));
  auto stream_cursor = trace_helpers::latest_stream_sequence(connection, session_id, run_id);
  if (!stream_cursor) return base::forward_error(std::move(stream_cursor));
  auto approvals = trace_helpers::count_pending_approvals(connection, session_id, run_id);
  if (!approvals) return base::forward_error(std::move(approvals));
  auto deferred = trace_helpers::count_deferred_tools(connection, session_id, run_id);
  if (!deferred) return base::forward_error(std::move(deferred));
  return session::CompactRunTrace::of(*run, std::move(*checkpoints), *approvals, *deferred, *stream_cursor);
}

StoreResult<session::CompactSessionTrace> session_trace(sqlite::Connection& connection,
                                                        const std::string& session_id) {
  auto session = records::load_session_record(connection, session_id);
  if (!session) return base::forward_error(std::move(session));
  auto runs = records::list_run_records(connection, session_id);
  if (!runs) return base::forward_error(std::move(runs));
  return session::CompactSessionTrace::of(*session, runs->size(), runs->empty() ? nullptr : &runs->back());
}

}  // namespace

StoreResult<std::vector<PendingStreamPublication>> impl_store::pending_stream_publications(
    sqlite::Connection& connection, const std::string& session_id) {
  auto statement = sqlite::cached_statement(connection, kPending);
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = (*statement)->bind_all(session_id); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  return sqlite::collect_json_record_rows<PendingStreamPublication>(**statement);
}

StoreFuture<std::vector<PendingStreamPublication>> SqliteSessionStore::pending_stream_publications(
    const core::SessionId& session_id) {
  auto work = [session_id = session_id.str()](sqlite::Connection& connection) {
    return impl_store::pending_stream_publications(connection, session_id);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<void> SqliteSessionStore::acknowledge_stream_publication(const std::string& publication_id,
                                                                     session::StreamPublicationTarget target) {
  auto work = [publication_id, target, clock = clock_](sqlite::Connection& connection) {
    return acknowledge(connection, publication_id, target, *clock);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<session::SessionResumeSnapshot> SqliteSessionStore::resume_snapshot(const core::SessionId& session_id,
                                                                                 const core::RunId& run_id) {
  // Each step is a store operation of its own; nothing spans them. Every argument and result is
  // named: GCC 12 destroys temporaries inside co_await expressions twice.
  const auto session_key = session_id;
  const auto run_key = run_id;
  auto session = co_await load_session(session_key);
  if (!session) co_return base::forward_error(std::move(session));
  auto run = co_await load_run(session_key, run_key);
  if (!run) co_return base::forward_error(std::move(run));
  auto latest = co_await latest_checkpoint(session_key, run_key);
  if (!latest) co_return base::forward_error(std::move(latest));
  std::optional<std::uint64_t> after;
  if (*latest) after = (*latest)->resume.cursor.stream_cursor;
  auto records = co_await replay_stream_records_after(session_key, run_key, after);
  if (!records) co_return base::forward_error(std::move(records));
  auto approvals = co_await load_approvals(session_key, run_key);
  if (!approvals) co_return base::forward_error(std::move(approvals));
  auto deferred = co_await load_deferred_tools(session_key, run_key);
  if (!deferred) co_return base::forward_error(std::move(deferred));
  auto work = [session_id = session_key.str(), run_id = run_key.str()](sqlite::Connection& connection) {
    return run_context(connection, session_id, run_id);
  };
  auto context = co_await run_locked(std::move(work));
  if (!context) co_return base::forward_error(std::move(context));

  session::SessionResumeSnapshot snapshot;
  snapshot.state = *context ? std::move(**context) : session->state;
  snapshot.environment_state = run->environment_state ? run->environment_state : session->environment_state;
  snapshot.stream_cursors = session->stream_cursors;
  snapshot.stream_cursors.insert(snapshot.stream_cursors.end(), run->stream_cursors.begin(), run->stream_cursors.end());
  snapshot.latest_checkpoint = std::move(*latest);
  snapshot.stream_records = std::move(*records);
  snapshot.approvals = std::move(*approvals);
  snapshot.deferred_tools = std::move(*deferred);
  snapshot.session = std::move(*session);
  snapshot.run = std::move(*run);
  co_return snapshot;
}

StoreFuture<session::CompactRunTrace> SqliteSessionStore::compact_run_trace(const core::SessionId& session_id,
                                                                            const core::RunId& run_id) {
  auto work = [session_id = session_id.str(), run_id = run_id.str()](sqlite::Connection& connection) {
    return run_trace(connection, session_id, run_id);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<session::CompactSessionTrace> SqliteSessionStore::compact_session_trace(
    const core::SessionId& session_id) {
  auto work = [session_id = session_id.str()](sqlite::Connection& connection) {
    return session_trace(connection, session_id);
  };
  co_return co_await run_locked(std::move(work));
}

}  // namespace quorvantis::storage
