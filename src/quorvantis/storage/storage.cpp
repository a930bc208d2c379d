#include "quorvantis/storage/storage.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"

namespace quorvantis::storage {

StoreResult<ConnectionGuard> lock_connection(const ConnectionHandle& connection) {
  if (connection->crossed_fork()) return std::unexpected(session::SessionStoreError::failed(sqlite::kCrossedFork));
  auto guard = connection->lock();
  if (!guard) return std::unexpected(session::SessionStoreError::failed(stream::kPoisonedLock));
  return ConnectionGuard(std::move(*guard));
}

stream::ReplayResult<ConnectionGuard> lock_replay_connection(const ConnectionHandle& connection) {
  if (connection->crossed_fork()) return std::unexpected(stream::ReplayError::failed(std::string(sqlite::kCrossedFork)));
  auto guard = connection->lock();
  if (!guard) return std::unexpected(stream::ReplayError::poisoned_lock());
  return ConnectionGuard(std::move(*guard));
}

StoreResult<SqliteStorage> SqliteStorage::from_connection(sqlite::Connection connection) {
  if (auto timeout = connection.set_busy_timeout(kStorageBusyTimeout); !timeout) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(timeout.error())));
  }
  if (auto applied = migrations::apply_sqlite_migrations(connection); !applied) {
    return base::forward_error(std::move(applied));
  }
  if (auto limited = connection.execute_batch(fmt::format("PRAGMA journal_size_limit = {}", sqlite::kWalSizeLimit));
      !limited) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(limited.error())));
  }
  // No commit of the store's runs a checkpoint of the log.
  connection.checkpoint_in_background();
  auto texts = std::make_shared<KeptRecordTexts>();
  connection.keep_texts(texts);
  return SqliteStorage(std::make_shared<sqlite::SharedConnection>(std::move(connection)), base::system_clock(),
                       std::move(texts));
}

namespace sqlite {

StoreResult<Connection> open_in_memory_sqlite_connection() {
  auto connection = Connection::open_in_memory();
  if (!connection) return std::unexpected(map_sqlite_session_error(std::move(connection.error())));
  return std::move(*connection);
}

StoreResult<Connection> open_sqlite_connection(const std::string& path) {
  auto connection = Connection::open(path);
  if (!connection) return std::unexpected(map_sqlite_session_error(std::move(connection.error())));
  return std::move(*connection);
}

}  // namespace sqlite
}  // namespace quorvantis::storage
