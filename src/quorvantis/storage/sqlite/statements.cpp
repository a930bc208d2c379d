#include "quorvantis/storage/sqlite/statements.hpp"

#include "quorvantis/base/expected.hpp"

namespace quorvantis::storage::sqlite {

namespace detail {

session::StoreResult<Statement*> first_row(Connection& connection, std::string_view sql, ValueList values) {
  auto cached = connection.cached(sql);
  if (!cached) return std::unexpected(map_sqlite_session_error(std::move(cached.error())));
  Statement* statement = *cached;
  // Reset on every way out but a row handed to the caller.
  struct ResetUnlessKept {
    Statement* statement;
    ~ResetUnlessKept() {
      if (statement) statement->reset();
    }
  } reset{statement};
  if (auto bound = statement->bind_values(values, Statement::Binding::InPlace); !bound) {
    return std::unexpected(map_sqlite_session_error(std::move(bound.error())));
  }
  auto row = statement->step();
  if (!row) return std::unexpected(map_sqlite_session_error(std::move(row.error())));
  if (!*row) return nullptr;
  reset.statement = nullptr;
  return statement;
}

}  // namespace detail

session::StoreResult<LentStatement> cached_statement(Connection& connection, std::string_view sql) {
  auto cached = connection.cached(sql);
  if (!cached) return std::unexpected(map_sqlite_session_error(std::move(cached.error())));
  return LentStatement(**cached);
}

session::StoreResult<std::int64_t> execute_values(Connection& connection, std::string_view sql, ValueList values) {
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(map_sqlite_session_error(std::move(statement.error())));
  detail::ResetOnExit reset{**statement};
  if (auto bound = (*statement)->bind_values(values, Statement::Binding::InPlace); !bound) {
    return std::unexpected(map_sqlite_session_error(std::move(bound.error())));
  }
  auto changed = (*statement)->execute();
  if (!changed) return std::unexpected(map_sqlite_session_error(std::move(changed.error())));
  return *changed;
}

namespace {

Result<std::string> text_of_first_column(const Statement& statement) { return statement.text(0); }

Result<std::optional<std::int64_t>> integer_of_first_column(const Statement& statement) {
  return statement.optional_integer(0);
}

}  // namespace

session::StoreResult<std::optional<std::string>> query_optional_text_values(Connection& connection,
                                                                            std::string_view sql, ValueList values) {
  return detail::read_first_row(connection, sql, text_of_first_column, values);
}

session::StoreResult<std::optional<std::int64_t>> query_optional_integer_values(Connection& connection,
                                                                                std::string_view sql,
                                                                                ValueList values) {
  auto value = detail::read_first_row(connection, sql, integer_of_first_column, values);
  if (!value) return base::forward_error(std::move(value));
  return value->value_or(std::nullopt);
}

session::StoreResult<std::int64_t> query_integer_values(Connection& connection, std::string_view sql,
                                                        ValueList values) {
  auto value = query_optional_integer_values(connection, sql, values);
  if (!value) return base::forward_error(std::move(value));
  if (!*value) return std::unexpected(map_sqlite_session_error(Error::no_rows()));
  return **value;
}

session::StoreResult<std::string> query_text_values(Connection& connection, std::string_view sql, ValueList values) {
  auto text = query_optional_text_values(connection, sql, values);
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return std::unexpected(map_sqlite_session_error(Error::no_rows()));
  return std::move(**text);
}

session::StoreResult<std::vector<std::string>> query_texts_values(Connection& connection, std::string_view sql,
                                                                  ValueList values) {
  auto cached = connection.cached(sql);
  if (!cached) return std::unexpected(map_sqlite_session_error(std::move(cached.error())));
  Statement& statement = **cached;
  detail::ResetOnExit reset{statement};
  if (auto bound = statement.bind_values(values, Statement::Binding::Copied); !bound) {
    return std::unexpected(map_sqlite_session_error(std::move(bound.error())));
  }
  std::vector<std::string> texts;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(map_sqlite_session_error(std::move(row.error())));
    if (!*row) return texts;
    auto text = statement.text(0);
    if (!text) return std::unexpected(map_sqlite_session_error(std::move(text.error())));
    texts.push_back(std::move(*text));
  }
}

}  // namespace quorvantis::storage::sqlite
