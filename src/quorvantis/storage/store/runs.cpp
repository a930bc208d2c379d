// The run operations of the SQLite store: append with the per-session sequence number, load, lists,
// pages and the unfenced legacy status update. Writes change the run row and its session row in one
// immediate transaction, so a sequence number is given once even across connections.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::RunRecord;
using session::SessionStoreError;

StoreResult<void> check_new_write(const RunRecord& run) {
  if (auto valid = run.validate_new_write(); !valid) {
    return std::unexpected(SessionStoreError::failed(
        fmt::format("invalid run state for {}: {}", run.run_id.str(), valid.error().display())));
  }
  return {};
}

// Saves the run and projects it onto its session, inside the caller's transaction.
StoreResult<void> save_run_and_session(sqlite::Connection& connection, const RunRecord& run,
                                       session::SessionRecord& session) {
  if (auto saved = records::save_run_record(connection, run); !saved) return saved;
  records::apply_run_to_session(session, run);
  return records::save_session_record(connection, session);
}

StoreResult<void> update_status(sqlite::Connection& connection, const std::string& session_id,
                                const std::string& run_id, session::DurableRunStatus status,
                                std::optional<std::string> preview, const base::Clock& clock) {
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  auto run = records::load_run_record(connection, session_id, run_id);
  if (!run) return base::forward_error(std::move(run));
  const auto before = std::tuple(run->status, run->output_preview, run->terminal_error);
  run->apply_legacy_status_update(status, std::move(preview));
  if (auto valid = check_new_write(*run); !valid) return valid;
  if (std::tuple(run->status, run->output_preview, run->terminal_error) == before) return transaction->commit();
  if (auto advanced = records::advance_run_revision(*run); !advanced) return advanced;
  run->updated_at = clock.now();
  auto session = records::load_session_record(connection, session_id);
  if (!session) return base::forward_error(std::move(session));
  if (auto saved = save_run_and_session(connection, *run, *session); !saved) return saved;
  return transaction->commit();
}

}  // namespace

StoreResult<RunRecord> SqliteSessionStore::append_run_allocated(RunRecord run) const {
  if (auto valid = check_new_write(run); !valid) return base::forward_error(std::move(valid));
  run.updated_at = clock_->now();
  auto guard = lock();
  if (!guard) return base::forward_error(std::move(guard));
  auto& connection = **guard;
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  auto session = records::load_session_record(connection, run.session_id.str());
  if (!session) return base::forward_error(std::move(session));
  auto stored = records::allocate_or_reuse_run_sequence(connection, run);
  if (!stored) return base::forward_error(std::move(stored));
  if (*stored) {
    run.revision = (*stored)->revision;
    if (auto advanced = records::advance_run_revision(run); !advanced) return base::forward_error(advanced);
  } else {
    run.revision = 1;
  }
  if (auto saved = save_run_and_session(connection, run, *session); !saved) return base::forward_error(saved);
  if (auto committed = transaction->commit(); !committed) return base::forward_error(std::move(committed));
  return run;
}

StoreFuture<void> SqliteSessionStore::append_run(RunRecord record) {
  // The synchronous form takes the lock itself, so this closure runs without the frame's lock.
  auto work = [store = *this, record = std::move(record)]() mutable -> StoreResult<void> {
    auto appended = store.append_run_allocated(std::move(record));
    if (!appended) return base::forward_error(std::move(appended));
    return {};
  };
  co_return co_await blocking::run(std::move(work));
}

StoreFuture<RunRecord> SqliteSessionStore::load_run(const core::SessionId& session_id, const core::RunId& run_id) {
  auto work = [session_id = session_id.str(), run_id = run_id.str()](sqlite::Connection& connection) {
    return records::load_run_record(connection, session_id, run_id);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<std::vector<RunRecord>> SqliteSessionStore::list_runs(const core::SessionId& session_id) {
  auto work = [session_id = session_id.str()](sqlite::Connection& connection) {
    return records::list_run_records(connection, session_id);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<std::vector<RunRecord>> SqliteSessionStore::list_recent_runs(const core::SessionId& session_id,
                                                                         std::size_t limit) {
  auto work = [session_id = session_id.str(), limit](sqlite::Connection& connection) {
    return records::list_recent_run_records(connection, session_id, limit);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<session::RunPage> SqliteSessionStore::list_run_page(const core::SessionId& session_id,
                                                                const session::RunPageQuery& query) {
  auto work = [session_id = session_id.str(), query](sqlite::Connection& connection) {
    return records::list_run_record_page(connection, session_id, query);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<void> SqliteSessionStore::update_run_status(const core::SessionId& session_id, const core::RunId& run_id,
                                                        session::DurableRunStatus status,
                                                        std::optional<std::string> output_preview) {
  auto work = [session_id = session_id.str(), run_id = run_id.str(), status, preview = std::move(output_preview),
               clock = clock_](sqlite::Connection& connection) mutable {
    return update_status(connection, session_id, run_id, status, std::move(preview), *clock);
  };
  co_return co_await run_locked(std::move(work));
}

}  // namespace quorvantis::storage
