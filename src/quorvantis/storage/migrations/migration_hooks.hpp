#pragma once
// The steps of the migrations' data hooks, and what the hooks share: driver failures in the store's
// error type, whole tables read into memory before their first write, single-number queries. Every
// hook runs on the migrating connection inside the runner's transaction and never begins or ends
// one itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage {

// One plain copy of an older table into its current one.
struct CompatibleTableBackfill {
  TableName legacy;
  TableName target;
  // The payload columns to try, in order; the first the older table has is copied.
  std::array<std::string_view, 2> candidates;
  std::string_view target_columns;
  std::string_view key_columns;
  // What follows the payload in the copy's select list: empty, or beginning with a comma.
  std::string_view suffix;
  // Between `source` (the older table) and `target`.
  std::string_view join;
  // Empty: every older row; else the condition on `source` choosing the one row copied for a key.
  std::string_view selection;
};

namespace migrations {

// The steps of the migration 2 hook, in the order it runs them (with plain copies between).
StoreResult<void> backfill_compatible_table(sqlite::Connection& connection, const CompatibleTableBackfill& copy);
StoreResult<void> backfill_legacy_display_messages(sqlite::Connection& connection);
StoreResult<void> backfill_legacy_environment_states(sqlite::Connection& connection);
StoreResult<void> backfill_checkpoint_records(sqlite::Connection& connection);
// The snapshot step of the migration 3 hook.
StoreResult<void> move_legacy_display_snapshots(sqlite::Connection& connection);

// The text's top-level JSON object as a key-to-value map; none for text that is not JSON or not
// an object.
std::optional<base::JsonObject> payload_object(std::string_view text);
// True when the text is a JSON object with a "schema" or a "version" key.
bool looks_like_versioned_envelope(std::string_view text);

}  // namespace migrations

namespace migrations::hooks {

using session::SessionStoreError;
using session::StoreResult;

inline std::unexpected<SessionStoreError> mapped(sqlite::Error error) {
  return std::unexpected(sqlite::map_sqlite_session_error(std::move(error)));
}
inline std::unexpected<SessionStoreError> failed(std::string detail) {
  return std::unexpected(SessionStoreError::failed(std::move(detail)));
}

inline StoreResult<std::string> text_column(const sqlite::Statement& statement, int column) {
  auto text = statement.text(column);
  if (!text) return mapped(std::move(text.error()));
  return std::move(*text);
}
inline StoreResult<std::int64_t> integer_column(const sqlite::Statement& statement, int column) {
  auto value = statement.integer(column);
  if (!value) return mapped(std::move(value.error()));
  return *value;
}

// Calls `each(statement)` on every row of `sql` (which binds nothing), in row order; the first
// failure ends the walk.
template <class F>
StoreResult<void> for_each_row(sqlite::Connection& connection, std::string_view sql, F&& each) {
  auto statement = connection.prepare(sql);
  if (!statement) return mapped(std::move(statement.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return mapped(std::move(row.error()));
    if (!*row) return {};
    if (StoreResult<void> done = each(*statement); !done) return done;
  }
}

template <class T>
StoreResult<T> column_value(const sqlite::Statement& statement, int column);
template <>
inline StoreResult<std::string> column_value(const sqlite::Statement& statement, int column) {
  return text_column(statement, column);
}
template <>
inline StoreResult<std::int64_t> column_value(const sqlite::Statement& statement, int column) {
  return integer_column(statement, column);
}

template <class... Columns, std::size_t... Index>
StoreResult<std::tuple<Columns...>> row_values(const sqlite::Statement& statement, std::index_sequence<Index...>) {
  std::tuple<Columns...> row;
  std::optional<SessionStoreError> error;
  const auto read = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (error) return;
    auto value = column_value<std::tuple_element_t<I, std::tuple<Columns...>>>(statement, static_cast<int>(I));
    if (value) {
      std::get<I>(row) = std::move(*value);
    } else {
      error = std::move(value.error());
    }
  };
  (read(std::integral_constant<std::size_t, Index>{}), ...);
  if (error) return std::unexpected(std::move(*error));
  return row;
}

// Every row of `sql` (which binds nothing), its columns read as `Columns` (text or integer; a NULL
// is a column-type failure): the whole table in memory before the caller writes to it.
template <class... Columns>
StoreResult<std::vector<std::tuple<Columns...>>> read_rows(sqlite::Connection& connection, std::string_view sql) {
  std::vector<std::tuple<Columns...>> rows;
  auto read = for_each_row(connection, sql, [&](const sqlite::Statement& statement) -> StoreResult<void> {
    auto row = row_values<Columns...>(statement, std::index_sequence_for<Columns...>{});
    if (!row) return base::forward_error(std::move(row));
    rows.push_back(std::move(*row));
    return {};
  });
  if (!read) return base::forward_error(std::move(read));
  return rows;
}

// The single integer `sql` selects.
StoreResult<std::int64_t> query_count(sqlite::Connection& connection, std::string_view sql);

}  // namespace migrations::hooks
}  // namespace quorvantis::storage
