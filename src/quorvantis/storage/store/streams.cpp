// A run's raw stream records and stream cursors, and its approval and deferred-tool records, as a
// caller writes them outside a run evidence commit. Stream rows are inserted once and verified on
// a repeat; a stored cursor never moves back through `save_stream_cursor`.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/domain.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/store/trace_helpers.hpp"

namespace quorvantis::storage {

namespace {

using session::ApprovalRecord;
using session::DeferredToolRecord;
using session::SessionStoreError;
using session::StreamCursorRef;

constexpr std::string_view kReplayStream =
    "SELECT record FROM stream_records\nWHERE session_id = ?1 AND run_id = ?2\nORDER BY sequence_no ASC";
constexpr std::string_view kReplayStreamAfter =
    "SELECT record FROM stream_records\nWHERE session_id = ?1 AND run_id = ?2 AND sequence_no > ?3\n"
    "ORDER BY sequence_no ASC";

// Keeps one cursor per family and scope: the new one, last.
void replace_cursor(std::vector<StreamCursorRef>& cursors, const StreamCursorRef& cursor) {
  std::erase_if(cursors, [&](const StreamCursorRef& c) {
    return c.position.family == cursor.position.family && c.position.scope == cursor.position.scope;
  });
  cursors.push_back(cursor);
}

// Puts `cursor` on the run (revision advanced, updated now) and on its session (same update time,
// revision kept), inside the caller's transaction.
StoreResult<void> record_cursor(sqlite::Connection& connection, session::RunRecord& run,
                                session::SessionRecord& session, const StreamCursorRef& cursor, base::Timestamp now) {
  replace_cursor(run.stream_cursors, cursor);
  if (auto advanced = records::advance_run_revision(run); !advanced) return advanced;
  run.updated_at = now;
  if (auto saved = records::save_run_record(connection, run); !saved) return saved;
  replace_cursor(session.stream_cursors, cursor);
  session.updated_at = run.updated_at;
  return records::save_session_record(connection, session);
}

struct PreparedRecord {
  std::int64_t sequence;
  std::string text;
};

StoreResult<void> append_records(sqlite::Connection& connection, const std::string& session_id,
                                 const std::string& run_id, const std::vector<stream::AgentStreamRecord>& records,
                                 const std::vector<PreparedRecord>& prepared, const base::Clock& clock) {
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  auto run = records::load_run_record(connection, session_id, run_id);
  if (!run) return base::forward_error(std::move(run));
  bool stored_any = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto inserted = domain::insert_or_verify_stream_record(connection, session_id, run_id, prepared[i].sequence,
                                                           prepared[i].text, records[i]);
    if (!inserted) return base::forward_error(std::move(inserted));
    stored_any = stored_any || *inserted;
  }
  auto highest = trace_helpers::latest_stream_sequence(connection, session_id, run_id);
  if (!highest) return base::forward_error(std::move(highest));
  if (!stored_any || !*highest) return transaction->commit();
  const auto cursor = StreamCursorRef::create(
      stream::ReplayCursor{.family = stream::ReplayCursorFamily::raw_runtime,
                           .scope = stream::ReplayScope("run:" + run_id),
                           .sequence = **highest},
      clock);
  auto session = records::load_session_record(connection, session_id);
  if (!session) return base::forward_error(std::move(session));
  if (auto recorded = record_cursor(connection, *run, *session, cursor, clock.now()); !recorded) return recorded;
  return transaction->commit();
}

StoreResult<void> save_cursor(sqlite::Connection& connection, const std::string& session_id,
                              const std::string& run_id, const StreamCursorRef& cursor, const base::Clock& clock) {
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  auto run = records::load_run_record(connection, session_id, run_id);
  if (!run) return base::forward_error(std::move(run));
  auto session = records::load_session_record(connection, session_id);
  if (!session) return base::forward_error(std::move(session));
  for (const auto* previous : {&run->stream_cursors, &session->stream_cursors}) {
    for (const auto& earlier : *previous) {
      if (auto valid = cursor.validate_progression(earlier); !valid) {
        return std::unexpected(SessionStoreError::failed(valid.error().display()));
      }
    }
  }
  if (std::ranges::find(run->stream_cursors, cursor) != run->stream_cursors.end()) return transaction->commit();
  if (auto recorded = record_cursor(connection, *run, *session, cursor, clock.now()); !recorded) return recorded;
  return transaction->commit();
}

// What differs between the approval and the deferred-tool tables.
template <class T>
struct HitlTable;
template <>
struct HitlTable<ApprovalRecord> {
  static constexpr std::string_view kWrite =
      "INSERT OR REPLACE INTO approval_records\n(session_id, run_id, approval_id, record, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)";
  static constexpr std::string_view kRead =
      "SELECT record FROM approval_records\nWHERE session_id = ?1 AND run_id = ?2\n"
      "ORDER BY updated_at ASC, approval_id ASC";
  static const std::string& id(const ApprovalRecord& record) { return record.approval_id; }
};
template <>
struct HitlTable<DeferredToolRecord> {
  static constexpr std::string_view kWrite =
      "INSERT OR REPLACE INTO deferred_tool_records\n(session_id, run_id, deferred_id, record, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)";
  static constexpr std::string_view kRead =
      "SELECT record FROM deferred_tool_records\nWHERE session_id = ?1 AND run_id = ?2\n"
      "ORDER BY updated_at ASC, deferred_id ASC";
  static const std::string& id(const DeferredToolRecord& record) { return record.deferred_id; }
};

// A plain write: the row under the record's key is replaced whole, stamped with the write time (so
// lists follow the order of writes, not the records' own times).
template <class T>
StoreResult<void> write_hitl(sqlite::Connection& connection, const T& record, const base::Clock& clock) {
  auto run = records::load_run_record(connection, record.session_id, record.run_id);
  if (!run) return base::forward_error(std::move(run));
  auto text = sqlite::serialize_json_record(record);
  if (!text) return base::forward_error(std::move(text));
  auto written = sqlite::execute_statement(connection, HitlTable<T>::kWrite, record.session_id, record.run_id,
                                           HitlTable<T>::id(record), *text, format_column_time(clock.now()));
  if (!written) return base::forward_error(std::move(written));
  return {};
}

template <class T>
StoreResult<std::vector<T>> read_hitl(sqlite::Connection& connection, const std::string& session_id,
                                      const std::string& run_id) {
  auto statement = sqlite::prepare_statement(connection, HitlTable<T>::kRead);
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_all(session_id, run_id); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  return sqlite::collect_json_record_rows<T>(*statement);
}

}  // namespace

StoreFuture<void> SqliteSessionStore::append_stream_records(const core::SessionId& session_id,
                                                            const core::RunId& run_id,
                                                            std::vector<stream::AgentStreamRecord> records) {
  auto work = [session_id = session_id.str(), run_id = run_id.str(), records = std::move(records),
               clock = clock_](sqlite::Connection& connection) -> StoreResult<void> {
    std::vector<PreparedRecord> prepared;
    prepared.reserve(records.size());
    for (const auto& record : records) {
      auto sequence = sqlite::checked_sql_integer(record.sequence);
      if (!sequence) return base::forward_error(std::move(sequence));
      auto text = sqlite::serialize_json_record(record);
      if (!text) return base::forward_error(std::move(text));
      prepared.push_back({*sequence, std::move(*text)});
    }
    return append_records(connection, session_id, run_id, records, prepared, *clock);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<std::vector<stream::AgentStreamRecord>> SqliteSessionStore::replay_stream_records(
    const core::SessionId& session_id, const core::RunId& run_id) {
  auto work = [session_id = session_id.str(), run_id = run_id.str()](sqlite::Connection& connection)
      -> StoreResult<std::vector<stream::AgentStreamRecord>> {
    auto statement = sqlite::prepare_statement(connection, kReplayStream);
    if (!statement) return base::forward_error(std::move(statement));
    if (auto bound = statement->bind_all(session_id, run_id); !bound) {
      return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
    }
    return sqlite::collect_json_record_rows<stream::AgentStreamRecord>(*statement);
  };
  co_return co_await run_locked(std::move(work));
}

// The bound goes into the query, so a replay of a run's tail reads only the tail.
StoreFuture<std::vector<stream::AgentStreamRecord>> SqliteSessionStore::replay_stream_records_after(
    const core::SessionId& session_id, const core::RunId& run_id, std::optional<std::uint64_t> after_sequence) {
  if (!after_sequence) co_return co_await replay_stream_records(session_id, run_id);
  // Stored sequence numbers fit a signed SQL integer: past its range nothing follows.
  auto after = sqlite::checked_sql_integer(*after_sequence);
  if (!after) co_return std::vector<stream::AgentStreamRecord>{};
  auto work = [session_id = session_id.str(), run_id = run_id.str(), after = *after](sqlite::Connection& connection)
      -> StoreResult<std::vector<stream::AgentStreamRecord>> {
    auto statement = sqlite::prepare_statement(connection, kReplayStreamAfter);
    if (!statement) return base::forward_error(std::move(statement));
    if (auto bound = statement->bind_all(session_id, run_id, after); !bound) {
      return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
    }
    return sqlite::collect_json_record_rows<stream::AgentStreamRecord>(*statement);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<void> SqliteSessionStore::save_stream_cursor(const core::SessionId& session_id, const core::RunId& run_id,
                                                         StreamCursorRef cursor) {
  // Another run's cursor is refused before anything is locked or read.
  if (auto valid = cursor.validate_for_run(run_id); !valid) {
    co_return std::unexpected(SessionStoreError::failed(valid.error().display()));
  }
  auto work = [session_id = session_id.str(), run_id = run_id.str(), cursor = std::move(cursor),
               clock = clock_](sqlite::Connection& connection) {
    return save_cursor(connection, session_id, run_id, cursor, *clock);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<void> SqliteSessionStore::append_approval(ApprovalRecord record) {
  auto work = [record = std::move(record), clock = clock_](sqlite::Connection& connection) {
    return write_hitl(connection, record, *clock);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<std::vector<ApprovalRecord>> SqliteSessionStore::load_approvals(const core::SessionId& session_id,
                                                                            const core::RunId& run_id) {
  auto work = [session_id = session_id.str(), run_id = run_id.str()](sqlite::Connection& connection) {
    return read_hitl<ApprovalRecord>(connection, session_id, run_id);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<void> SqliteSessionStore::append_deferred_tool(DeferredToolRecord record) {
  auto work = [record = std::move(record), clock = clock_](sqlite::Connection& connection) {
    return write_hitl(connection, record, *clock);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<std::vector<DeferredToolRecord>> SqliteSessionStore::load_deferred_tools(
    const core::SessionId& session_id, const core::RunId& run_id) {
  auto work = [session_id = session_id.str(), run_id = run_id.str()](sqlite::Connection& connection) {
    return read_hitl<DeferredToolRecord>(connection, session_id, run_id);
  };
  co_return co_await run_locked(std::move(work));
}

}  // namespace quorvantis::storage
