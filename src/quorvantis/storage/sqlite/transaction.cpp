#include "quorvantis/storage/sqlite/transaction.hpp"

#include "quorvantis/storage/error_mapping.hpp"

namespace quorvantis::storage {

StoreResult<ImmediateTransaction> ImmediateTransaction::begin(sqlite::Connection& connection) {
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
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
  if (auto committed = connection->execute_batch("COMMIT"); !committed) {
    if (!connection->autocommit()) (void)connection->execute_batch("ROLLBACK");
    connection->wake_lock_waiters();
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(committed.error())));
  }
  connection->wake_lock_waiters();
  return {};
}

}  // namespace quorvantis::storage
