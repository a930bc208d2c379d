#include "quorvantis/storage/migrations/migration_hooks.hpp"

namespace quorvantis::storage::migrations {

namespace hooks {

StoreResult<std::int64_t> query_count(sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return mapped(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return mapped(std::move(row.error()));
  if (!*row) return mapped(sqlite::Error::no_rows());
  return integer_column(*statement, 0);
}

}  // namespace hooks

}  // namespace quorvantis::storage::migrations
