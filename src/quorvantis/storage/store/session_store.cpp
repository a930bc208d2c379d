#include "quorvantis/storage/store/session_store.hpp"

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/transactions/run_locks.hpp"

namespace quorvantis::storage {

namespace {

StoreResult<SqliteSessionStore> store_over(StoreResult<sqlite::Connection> connection,
                                           std::shared_ptr<const base::Clock> clock) {
  if (!connection) return base::forward_error(std::move(connection));
  auto storage = SqliteStorage::from_connection(std::move(*connection));
  if (!storage) return base::forward_error(std::move(storage));
  auto store = storage->with_clock(std::move(clock)).session_store();
  // Whatever a dead owner left is recovered now; a failure there does not keep the file closed.
  store.reclaim_expired_run_admissions();
  return store;
}

}  // namespace

SqliteSessionStore SqliteStorage::session_store() const {
  return SqliteSessionStore(connection_, blocking::BlockingOperationTracker(), kept_texts_).with_clock(clock_);
}

void SqliteSessionStore::find_run_lock_folder() {
  auto guard = lock();
  if (!guard) return;
  if (auto folder = run_lock_folder((*guard)->file_path())) {
    run_lock_folder_ = std::make_shared<const std::filesystem::path>(std::move(*folder));
  }
}

StoreResult<SqliteSessionStore> SqliteSessionStore::open(const std::string& path,
                                                         std::shared_ptr<const base::Clock> clock) {
  auto store = store_over(sqlite::open_sqlite_connection(path), std::move(clock));
  if (!store) return store;
  store->find_run_lock_folder();
  return reclaiming_unowned_runs_in_background(std::move(*store));
}

StoreResult<SqliteSessionStore> SqliteSessionStore::in_memory(std::shared_ptr<const base::Clock> clock) {
  return store_over(sqlite::open_in_memory_sqlite_connection(), std::move(clock));
}

StoreFuture<void> SqliteSessionStore::drain_background_subagent_operations() {
  auto tracker = tracker_;
  co_await tracker.drain();
  co_return StoreResult<void>{};
}

}  // namespace quorvantis::storage
