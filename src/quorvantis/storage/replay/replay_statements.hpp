#pragma once
// The driver calls of the stream archive and the replay log in their own error type: every driver
// failure is the operation-failed kind with the engine's text, every record goes through the
// versioned envelope, every unsigned position through one checked conversion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/storage/sqlite/blocking.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/storage/storage.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::storage::replay_sql {

inline stream::ReplayError mapped(sqlite::Error error) { return sqlite::map_sqlite_replay_error(std::move(error)); }

// A sequence, start or limit as a column value; "out of range integral type conversion attempted"
// from 2^63 on.
inline stream::ReplayResult<std::int64_t> to_sequence_no(std::uint64_t value) {
  auto converted = sqlite::to_sql_integer(value);
  if (!converted) return std::unexpected(mapped(std::move(converted.error())));
  return *converted;
}

template <class T>
stream::ReplayResult<std::string> encode(const T& record) {
  auto text = core::try_to_versioned_json(record);
  if (!text) return std::unexpected(stream::ReplayError::failed(std::move(text.error())));
  return std::move(*text);
}

template <class T>
stream::ReplayResult<T> decode(std::string_view text) {
  auto record = core::from_versioned_json<T>(text);
  if (!record) return std::unexpected(stream::ReplayError::failed(record.error().display()));
  return std::move(*record);
}

template <class... Values>
stream::ReplayResult<sqlite::Statement> bound_statement(sqlite::Connection& connection, std::string_view sql,
                                                        const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(mapped(std::move(statement.error())));
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(mapped(std::move(bound.error())));
  return std::move(*statement);
}

// Binds ?1, ?2, ... and runs one statement, prepared once per connection; the rows it changed.
template <class... Values>
stream::ReplayResult<std::int64_t> execute_cached(sqlite::Connection& connection, std::string_view sql,
                                                  const Values&... values) {
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(mapped(std::move(statement.error())));
  if (auto bound = (*statement)->bind_all(values...); !bound) {
    (*statement)->reset();
    return std::unexpected(mapped(std::move(bound.error())));
  }
  auto changed = (*statement)->execute();
  (*statement)->reset();
  if (!changed) return std::unexpected(mapped(std::move(changed.error())));
  return *changed;
}

// Every row's column 0 decoded as T, in row order, or the first failure.
template <class T, class... Values>
stream::ReplayResult<std::vector<T>> read_records(sqlite::Connection& connection, std::string_view sql,
                                                  const Values&... values) {
  auto statement = bound_statement(connection, sql, values...);
  if (!statement) return base::forward_error(std::move(statement));
  std::vector<T> records;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(mapped(std::move(row.error())));
    if (!*row) return records;
    auto text = statement->text(0);
    if (!text) return std::unexpected(mapped(std::move(text.error())));
    auto record = decode<T>(*text);
    if (!record) return base::forward_error(std::move(record));
    records.push_back(std::move(*record));
  }
}

// Where a read after `cursor` starts: the next sequence, saturating; 0 without a cursor.
inline std::uint64_t start_after(const std::optional<stream::ReplayCursor>& cursor) {
  return cursor ? base::saturating_add(cursor->sequence, std::uint64_t{1}) : 0;
}

// For an event whose INSERT OR IGNORE changed nothing: the event `lookup` (scope ?1, sequence ?2)
// finds stored at its position must equal it by value; else "replay event conflict for scope
// {scope} at sequence {sequence_no}".
stream::ReplayResult<void> verify_stored_event(sqlite::Connection& connection, std::string_view lookup,
                                               std::string_view scope, std::int64_t sequence_no,
                                               const stream::ReplayEvent& event);

// Runs `work(connection)` on the blocking pool under the storage's lock.
template <class F>
auto run_locked(const ConnectionHandle& connection, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  auto closure = [connection, work = std::move(work)]() mutable -> R {
    auto guard = lock_replay_connection(connection);
    if (!guard) return base::forward_error(std::move(guard));
    return work(**guard);
  };
  return blocking::run(std::move(closure));
}

}  // namespace quorvantis::storage::replay_sql
