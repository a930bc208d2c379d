#include "quorvantis/storage/sqlite/transaction.hpp"

#include <string_view>

#include "quorvantis/storage/sqlite/error_mapping.hpp"

namespace quorvantis::storage {

namespace {

// BEGIN and COMMIT run once per store operation: kept prepared with the connection rather than
// parsed again each time. The engine's result, its busy handler and its message are the same.
sqlite::Result<void> run_kept(sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.cached(sql);
  if (!statement) return base::forward_error(std::move(statement));
  auto done = (*statement)->execute();
  (*statement)->reset();
  if (!done) return base::forward_error(std::move(done));
  return {};
}

}  // namespace

StoreResult<ImmediateTransaction> ImmediateTransaction::begin(sqlite::Connection& connection) {
  if (auto begun = run_kept(connection, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(begun.error())));
  }
  return ImmediateTransaction(connection);
}

ImmediateTransaction::~ImmediateTransaction() {
  // A failed rollback leaves nothing better to do; the first error is what the caller reports.
  if (connection_ != nullptr && !connection_->autocommit()) {
    (void)connection_->execute_batch("ROLLBACK");
    connection_->wake_lock_waiters();
  }
}

StoreResult<void> ImmediateTransaction::commit() {
  auto* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return {};
  if (auto committed = run_kept(*connection, "COMMIT"); !committed) {
    if (!connection->autocommit()) (void)connection->execute_batch("ROLLBACK");
    connection->wake_lock_waiters();
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(committed.error())));
  }
  connection->wake_lock_waiters();
  return {};
}

}  // namespace quorvantis::storage
