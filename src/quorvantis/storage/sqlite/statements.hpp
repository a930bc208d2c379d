#pragma once
// The driver calls of the store's record functions in the store's own error type: every driver
// failure goes through the one session mapping, every unsigned value through one checked
// conversion.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::sqlite {

// An unsigned sequence, bound or limit as a column value; "out of range integral type conversion
// attempted" when it does not fit.
inline session::StoreResult<std::int64_t> checked_sql_integer(std::uint64_t value) {
  auto converted = to_sql_integer(value);
  if (!converted) return std::unexpected(map_sqlite_session_error(std::move(converted.error())));
  return *converted;
}

// An unsigned counter or limit where the largest column value stands for anything larger (fencing
// generations, limits): values above 9223372036854775807 bind as 9223372036854775807.
inline std::int64_t clamped_sql_integer(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// A stored column value back to an unsigned one, with the same failure.
inline session::StoreResult<std::uint64_t> checked_unsigned(std::int64_t value) {
  auto converted = from_sql_integer(value);
  if (!converted) return std::unexpected(map_sqlite_session_error(std::move(converted.error())));
  return *converted;
}

inline session::StoreResult<Statement> prepare_statement(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(map_sqlite_session_error(std::move(statement.error())));
  return std::move(*statement);
}

// The cached statement of a query whose rows a caller reads to the end (see `Connection::cached`),
// lent until this goes, when it is reset: a read run once per store operation is prepared once per
// connection rather than parsed again each time.
class LentStatement {
 public:
  explicit LentStatement(Statement& statement) : statement_(&statement) {}
  LentStatement(LentStatement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  LentStatement(const LentStatement&) = delete;
  LentStatement& operator=(const LentStatement&) = delete;
  LentStatement& operator=(LentStatement&&) = delete;
  ~LentStatement() {
    if (statement_ != nullptr) statement_->reset();
  }

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  Statement* statement_;
};

// As `prepare_statement`, the statement kept with the connection; the same failures.
session::StoreResult<LentStatement> cached_statement(Connection& connection, std::string_view sql);

namespace detail {
// Resets a cached statement on every way out of a call, before the values it was bound to go: a
// statement left on a row would hold its read open, and one bound in place would point at them.
struct ResetOnExit {
  Statement& statement;
  ~ResetOnExit() { statement.reset(); }
};

// The cached statement of `sql` with `values` bound in place, stepped once: on its first row, or
// null (and reset) when it has none. The caller resets it once it has read the row.
session::StoreResult<Statement*> first_row(Connection& connection, std::string_view sql, ValueList values);
}  // namespace detail

// Binds ?1, ?2, ... and runs the statement of `sql` (prepared once per connection); the rows it
// changed. The texts are bound in place: they outlive the statement's run, so the engine need not
// copy a large record before it copies it into the row.
session::StoreResult<std::int64_t> execute_values(Connection& connection, std::string_view sql, ValueList values);

template <OwnText... Args>
session::StoreResult<std::int64_t> execute_statement(Connection& connection, std::string_view sql,
                                                     const Args&... values) {
  return execute_values(connection, sql, {Value(values)...});
}

namespace detail {
// The first row of the statement of `sql` read by `read`; none when there is no row.
template <class Read>
auto read_first_row(Connection& connection, std::string_view sql, Read& read, ValueList values)
    -> session::StoreResult<std::optional<typename std::invoke_result_t<Read&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Read&, const Statement&>::value_type;
  auto row = first_row(connection, sql, values);
  if (!row) return base::forward_error(std::move(row));
  if (!*row) return std::optional<Row>();
  ResetOnExit reset{**row};
  auto value = read(std::as_const(**row));
  if (!value) return std::unexpected(map_sqlite_session_error(std::move(value.error())));
  return std::optional<Row>(std::move(*value));
}
}  // namespace detail

// Runs the statement of `sql` (prepared once per connection) with the values bound and reads its
// first row with `read` (columns into a driver result); none when there is no row.
template <class Read, OwnText... Args>
auto query_first_row(Connection& connection, std::string_view sql, Read read, const Args&... values) {
  return detail::read_first_row(connection, sql, read, {Value(values)...});
}

// Columns 0 and 1 of a receipt row as texts: the command fingerprint it was stored under and the
// record it answered with.
inline Result<std::pair<std::string, std::string>> fingerprint_and_record(const Statement& row) {
  auto fingerprint = row.text(0);
  if (!fingerprint) return base::forward_error(std::move(fingerprint));
  auto record = row.text(1);
  if (!record) return base::forward_error(std::move(record));
  return std::pair(std::move(*fingerprint), std::move(*record));
}

// Column 0 of the first row as text; none when there is no row.
session::StoreResult<std::optional<std::string>> query_optional_text_values(Connection& connection,
                                                                            std::string_view sql, ValueList values);
template <OwnText... Args>
session::StoreResult<std::optional<std::string>> query_optional_text(Connection& connection, std::string_view sql,
                                                                     const Args&... values) {
  return query_optional_text_values(connection, sql, {Value(values)...});
}

// Column 0 of the first row as a possibly NULL integer; none when there is no row either.
session::StoreResult<std::optional<std::int64_t>> query_optional_integer_values(Connection& connection,
                                                                                std::string_view sql,
                                                                                ValueList values);
template <OwnText... Args>
session::StoreResult<std::optional<std::int64_t>> query_optional_integer(Connection& connection,
                                                                          std::string_view sql,
                                                                          const Args&... values) {
  return query_optional_integer_values(connection, sql, {Value(values)...});
}

// Column 0 of the first row as an integer; no row (or NULL) is "Query returned no rows".
session::StoreResult<std::int64_t> query_integer_values(Connection& connection, std::string_view sql,
                                                        ValueList values);
template <OwnText... Args>
session::StoreResult<std::int64_t> query_integer(Connection& connection, std::string_view sql, const Args&... values) {
  return query_integer_values(connection, sql, {Value(values)...});
}

// Column 0 of the first row, which must exist; no row is the driver's "Query returned no rows".
session::StoreResult<std::string> query_text_values(Connection& connection, std::string_view sql, ValueList values);
template <OwnText... Args>
session::StoreResult<std::string> query_text(Connection& connection, std::string_view sql, const Args&... values) {
  return query_text_values(connection, sql, {Value(values)...});
}

// Column 0 of every row as text (the statement prepared once per connection), all read before any
// is used, so the statement is finished before the caller writes on the same connection.
session::StoreResult<std::vector<std::string>> query_texts_values(Connection& connection, std::string_view sql,
                                                                  ValueList values);
template <class... Args>
session::StoreResult<std::vector<std::string>> query_texts(Connection& connection, std::string_view sql,
                                                           const Args&... values) {
  return query_texts_values(connection, sql, {Value(values)...});
}

}  // namespace quorvantis::storage::sqlite
