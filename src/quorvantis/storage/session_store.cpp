#include "quorvantis/storage/session_store.hpp"

#include "quorvantis/storage/error_mapping.hpp"

namespace quorvantis::storage {

namespace {

StoreResult<SqliteSessionStore> store_over(StoreResult<sqlite::Connection> connection) {
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto storage = SqliteStorage::from_connection(std::move(*connection));
  if (!storage) return std::unexpected(std::move(storage.error()));
  return storage->session_store();
}

}  // namespace

SqliteSessionStore SqliteStorage::session_store() const {
  return SqliteSessionStore(connection_, blocking::BlockingOperationTracker());
}

StoreResult<SqliteSessionStore> SqliteSessionStore::open(const std::string& path) {
  return store_over(sqlite::open_sqlite_connection(path));
}

StoreResult<SqliteSessionStore> SqliteSessionStore::in_memory() {
  return store_over(sqlite::open_in_memory_sqlite_connection());
}

StoreFuture<void> SqliteSessionStore::drain_background_subagent_operations() {
  auto tracker = tracker_;
  co_await tracker.drain();
  co_return StoreResult<void>{};
}

StoreResult<ImmediateTransaction> ImmediateTransaction::begin(sqlite::Connection& connection) {
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(begun.error())));
  }
  return ImmediateTransaction(connection);
}

ImmediateTransaction::~ImmediateTransaction() {
  // A failed rollback leaves nothing better to do; the first error is what the caller reports.
  if (connection_ != nullptr && !connection_->autocommit()) (void)connection_->execute_batch("ROLLBACK");
}

StoreResult<void> ImmediateTransaction::commit() {
  auto* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return {};
  if (auto committed = connection->execute_batch("COMMIT"); !committed) {
    if (!connection->autocommit()) (void)connection->execute_batch("ROLLBACK");
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(committed.error())));
  }
  return {};
}

}  // namespace quorvantis::storage
