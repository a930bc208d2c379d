#include "quorvantis/storage/replay/stream_archive.hpp"

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/replay/replay_statements.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"

namespace quorvantis::storage {

namespace {

using stream::ReplayError;
using stream::ReplayResult;
using replay_sql::bound_statement;
using replay_sql::encode;
using replay_sql::mapped;
using replay_sql::read_records;
using replay_sql::start_after;
using replay_sql::to_sequence_no;

constexpr std::string_view kInsertRaw =
    "INSERT OR IGNORE INTO stream_records\n(session_id, run_id, sequence_no, record)\nVALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kLookupRaw =
    "SELECT record FROM stream_records\nWHERE session_id = ?1 AND run_id = ?2 AND sequence_no = ?3";
constexpr std::string_view kReplayRaw =
    "SELECT record FROM stream_records\nWHERE session_id = ?1 AND run_id = ?2 AND sequence_no >= ?3\n"
    "ORDER BY sequence_no ASC";
constexpr std::string_view kInsertDisplay =
    "INSERT OR IGNORE INTO display_message_records (scope, sequence_no, record, created_at)\nVALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kLookupDisplay =
    "SELECT record FROM display_message_records WHERE scope = ?1 AND sequence_no = ?2";
constexpr std::string_view kReplayDisplay =
    "SELECT record FROM display_message_records\nWHERE scope = ?1 AND sequence_no >= ?2\nORDER BY sequence_no ASC";
constexpr std::string_view kUpsertDisplaySnapshot =
    "INSERT INTO display_snapshot_records (scope, record, updated_at)\nVALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(scope) DO UPDATE SET\nrecord = excluded.record,\nupdated_at = excluded.updated_at";
constexpr std::string_view kLoadDisplaySnapshot = "SELECT record FROM display_snapshot_records WHERE scope = ?1";
constexpr std::string_view kRange =
    "SELECT MIN(sequence_no), MAX(sequence_no) FROM display_message_records WHERE scope = ?1";

// Runs a statement prepared once per call again with new values; the rows it changed.
template <class... Values>
ReplayResult<std::int64_t> execute_prepared(sqlite::Statement& statement, const Values&... values) {
  statement.reset();
  if (auto bound = statement.bind_all(values...); !bound) return std::unexpected(mapped(std::move(bound.error())));
  auto changed = statement.execute();
  if (!changed) return std::unexpected(mapped(std::move(changed.error())));
  return *changed;
}

// BEGIN IMMEDIATE; ROLLBACK unless committed (when the connection is still inside a transaction).
class Transaction {
 public:
  static ReplayResult<Transaction> begin(sqlite::Connection& connection) {
    if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
      return std::unexpected(mapped(std::move(begun.error())));
    }
    return Transaction(connection);
  }
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (connection_ != nullptr && !connection_->autocommit()) (void)connection_->execute_batch("ROLLBACK");
  }
  ReplayResult<void> commit() {
    auto* connection = std::exchange(connection_, nullptr);
    if (auto committed = connection->execute_batch("COMMIT"); !committed) {
      if (!connection->autocommit()) (void)connection->execute_batch("ROLLBACK");
      return std::unexpected(mapped(std::move(committed.error())));
    }
    return {};
  }

 private:
  explicit Transaction(sqlite::Connection& connection) : connection_(&connection) {}
  sqlite::Connection* connection_;
};

}  // namespace

std::expected<DisplayMessageRow, std::string> display_message_row(const stream::ReplayScope& scope,
                                                                  stream::DisplayMessage message) {
  DisplayMessageRow row;
  row.event = stream::ReplayEvent::display(scope, std::move(message));
  auto sequence = sqlite::to_sql_integer(row.event.sequence);
  if (!sequence) return std::unexpected(sequence.error().display());
  row.sequence_no = *sequence;
  auto text = core::try_to_versioned_json(row.event);
  if (!text) return base::forward_error(std::move(text));
  row.record = std::move(*text);
  row.created_at = format_column_time(row.event.timestamp);
  return row;
}

stream::ReplayResult<SqliteStreamArchive> SqliteStreamArchive::in_memory() {
  auto connection = sqlite::open_in_memory_sqlite_connection();
  if (!connection) return std::unexpected(sqlite::map_session_to_replay_error(std::move(connection.error())));
  auto storage = SqliteStorage::from_connection(std::move(*connection));
  if (!storage) return std::unexpected(sqlite::map_session_to_replay_error(std::move(storage.error())));
  return SqliteStreamArchive(storage->connection());
}

stream::ReplayTask<void> SqliteStreamArchive::append_raw_records(const core::SessionId& session_id,
                                                                 const core::RunId& run_id,
                                                                 std::vector<stream::AgentStreamRecord> records) {
  auto work = [session_id = session_id.str(), run_id = run_id.str(),
               records = std::move(records)](sqlite::Connection& connection) -> ReplayResult<void> {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    rows.reserve(records.size());
    for (const auto& record : records) {
      auto sequence = to_sequence_no(record.sequence);
      if (!sequence) return base::forward_error(std::move(sequence));
      auto text = encode(record);
      if (!text) return base::forward_error(std::move(text));
      rows.emplace_back(*sequence, std::move(*text));
    }
    auto transaction = Transaction::begin(connection);
    if (!transaction) return base::forward_error(std::move(transaction));
    auto insert = connection.prepare(kInsertRaw);
    if (!insert) return std::unexpected(mapped(std::move(insert.error())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto conflict = [&] {
        return fmt::format("raw stream record conflict for session {} run {} at sequence {}", session_id, run_id,
                           rows[i].first);
      };
      auto changed = execute_prepared(*insert, session_id, run_id, rows[i].first, rows[i].second);
      if (!changed) return base::forward_error(std::move(changed));
      if (*changed > 0) continue;
      auto stored = read_records<stream::AgentStreamRecord>(connection, kLookupRaw, session_id, run_id, rows[i].first);
      if (!stored) return base::forward_error(std::move(stored));
      if (stored->empty()) return std::unexpected(mapped(sqlite::Error::no_rows()));
      if (!sqlite::same_record_value(stored->front(), records[i])) {
        return std::unexpected(ReplayError::failed(conflict()));
      }
    }
    return transaction->commit();
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

stream::ReplayTask<std::vector<stream::AgentStreamRecord>> SqliteStreamArchive::replay_raw_after(
    core::SessionId session_id, core::RunId run_id, std::optional<stream::ReplayCursor> cursor) {
  if (cursor) {
    if (auto valid = cursor->validate(stream::ReplayCursorFamily::raw_runtime, stream::run_scope(run_id.str()));
        !valid) {
      co_return base::forward_error(std::move(valid));
    }
  }
  auto work = [session_id = std::move(session_id).into_string(), run_id = std::move(run_id).into_string(),
               start = start_after(cursor)](
                  sqlite::Connection& connection) -> ReplayResult<std::vector<stream::AgentStreamRecord>> {
    auto from = to_sequence_no(start);
    if (!from) return base::forward_error(std::move(from));
    return read_records<stream::AgentStreamRecord>(connection, kReplayRaw, session_id, run_id, *from);
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

stream::ReplayTask<void> SqliteStreamArchive::append_display_messages(stream::ReplayScope scope,
                                                                      std::vector<stream::DisplayMessage> messages) {
  // Nothing to store: no lock, no transaction.
  if (messages.empty()) co_return ReplayResult<void>{};
  auto work = [scope = std::move(scope), messages = std::move(messages)](
                  sqlite::Connection& connection) mutable -> ReplayResult<void> {
    std::vector<DisplayMessageRow> rows;
    rows.reserve(messages.size());
    for (auto& message : messages) {
      auto row = display_message_row(scope, std::move(message));
      if (!row) return std::unexpected(ReplayError::failed(std::move(row.error())));
      rows.push_back(std::move(*row));
    }
    auto transaction = Transaction::begin(connection);
    if (!transaction) return base::forward_error(std::move(transaction));
    auto insert = connection.prepare(kInsertDisplay);
    if (!insert) return std::unexpected(mapped(std::move(insert.error())));
    for (const auto& row : rows) {
      auto changed = execute_prepared(*insert, scope.str(), row.sequence_no, row.record, row.created_at);
      if (!changed) return base::forward_error(std::move(changed));
      if (*changed > 0) continue;
      auto verified = replay_sql::verify_stored_event(connection, kLookupDisplay, scope.str(), row.sequence_no, row.event);
      if (!verified) return verified;
    }
    return transaction->commit();
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

stream::ReplayTask<std::vector<stream::DisplayMessage>> SqliteStreamArchive::replay_display_after(
    const stream::ReplayScope& scope, std::optional<stream::ReplayCursor> cursor) {
  if (cursor) {
    if (auto valid = cursor->validate(stream::ReplayCursorFamily::display, scope); !valid) {
      co_return base::forward_error(std::move(valid));
    }
  }
  auto work = [scope = scope.str(), start = start_after(cursor)](
                  sqlite::Connection& connection) -> ReplayResult<std::vector<stream::DisplayMessage>> {
    auto from = to_sequence_no(start);
    if (!from) return base::forward_error(std::move(from));
    auto events = read_records<stream::ReplayEvent>(connection, kReplayDisplay, scope, *from);
    if (!events) return base::forward_error(std::move(events));
    std::vector<stream::DisplayMessage> messages;
    messages.reserve(events->size());
    for (const auto& event : *events) {
      // Rows of other kinds are not display messages: skipped, not an error.
      if (const auto* display = std::get_if<stream::ReplayDisplayMessage>(&event.event); display && display->message) {
        messages.push_back(*display->message);
      }
    }
    return messages;
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

stream::ReplayTask<void> SqliteStreamArchive::append_snapshot(stream::ReplayScope scope,
                                                              stream::ReplaySnapshot snapshot) {
  if (auto valid = snapshot.validate(stream::ReplayCursorFamily::display, scope); !valid) {
    co_return base::forward_error(std::move(valid));
  }
  auto text = encode(snapshot);
  if (!text) co_return base::forward_error(std::move(text));
  auto work = [scope = std::move(scope), text = std::move(*text)](sqlite::Connection& connection) -> ReplayResult<void> {
    auto written =
        connection.execute(kUpsertDisplaySnapshot, scope.str(), text, format_column_time(base::system_clock()->now()));
    if (!written) return std::unexpected(mapped(std::move(written.error())));
    return {};
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

stream::ReplayTask<std::optional<stream::ReplaySnapshot>> SqliteStreamArchive::latest_snapshot(
    const stream::ReplayScope& scope) {
  auto work = [scope](sqlite::Connection& connection) -> ReplayResult<std::optional<stream::ReplaySnapshot>> {
    auto stored = read_records<stream::ReplaySnapshot>(connection, kLoadDisplaySnapshot, scope.str());
    if (!stored) return base::forward_error(std::move(stored));
    if (stored->empty()) return std::nullopt;
    if (auto valid = stored->front().validate(stream::ReplayCursorFamily::display, scope); !valid) {
      return base::forward_error(std::move(valid));
    }
    return std::optional(std::move(stored->front()));
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

stream::ReplayTask<std::optional<std::pair<stream::ReplayCursor, stream::ReplayCursor>>>
SqliteStreamArchive::cursor_range(const stream::ReplayScope& scope) {
  using Range = std::optional<std::pair<stream::ReplayCursor, stream::ReplayCursor>>;
  auto work = [scope](sqlite::Connection& connection) -> ReplayResult<Range> {
    auto statement = bound_statement(connection, kRange, scope.str());
    if (!statement) return base::forward_error(std::move(statement));
    auto row = statement->step();
    if (!row) return std::unexpected(mapped(std::move(row.error())));
    if (!*row) return Range();
    auto first = statement->optional_integer(0);
    if (!first) return std::unexpected(mapped(std::move(first.error())));
    auto last = statement->optional_integer(1);
    if (!last) return std::unexpected(mapped(std::move(last.error())));
    if (!*first || !*last) return Range();
    auto low = sqlite::from_sql_integer(**first);
    if (!low) return std::unexpected(mapped(std::move(low.error())));
    auto high = sqlite::from_sql_integer(**last);
    if (!high) return std::unexpected(mapped(std::move(high.error())));
    const auto at = [&](std::uint64_t sequence) {
      return stream::ReplayCursor{.family = stream::ReplayCursorFamily::display, .scope = scope, .sequence = sequence};
    };
    return Range(std::pair(at(*low), at(*high)));
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

}  // namespace quorvantis::storage
