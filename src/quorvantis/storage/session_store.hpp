#pragma once
// The SQLite session store's handle and the one frame every operation of it runs in: on first
// resume the operation copies what it borrowed, hands one closure to the blocking pool, and the
// closure takes the connection lock for its whole work. Cancelling the wait stops only the
// waiting; the closure runs to its end and its commit stands.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/blocking.hpp"
#include "quorvantis/storage/storage.hpp"

namespace quorvantis::storage {

template <class T>
using StoreFuture = boost::asio::awaitable<StoreResult<T>>;

// Cheap to copy: copies share the connection and the tracker.
class SqliteSessionStore {
 public:
  SqliteSessionStore(ConnectionHandle connection, blocking::BlockingOperationTracker tracker)
      : connection_(std::move(connection)), tracker_(std::move(tracker)) {}

  // Opens (creating when missing) and migrates the file; the storage's live replay log is dropped.
  static StoreResult<SqliteSessionStore> open(const std::string& path);
  // A new, private, fully migrated database.
  static StoreResult<SqliteSessionStore> in_memory();

  StoreResult<ConnectionGuard> lock() const { return lock_connection(connection_); }
  const ConnectionHandle& connection() const { return connection_; }
  const blocking::BlockingOperationTracker& tracker() const { return tracker_; }

  // Runs `work(connection)` on the blocking pool under the connection lock. `work` must own what
  // it uses; a lock failure is the result.
  template <class F>
  auto run_locked(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
    auto closure = locked_closure(std::move(work));
    co_return co_await blocking::run(std::move(closure));
  }
  // The same, counted by the store's tracker (the background-subagent operations).
  template <class F>
  auto run_tracked(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
    auto closure = locked_closure(std::move(work));
    auto tracker = tracker_;
    co_return co_await tracker.run(std::move(closure));
  }
  // Waits until the tracked operations already started have ended.
  StoreFuture<void> drain_background_subagent_operations() const;

 private:
  template <class F>
  auto locked_closure(F work) const {
    return [connection = connection_, work = std::move(work)]() mutable
           -> std::invoke_result_t<F&, sqlite::Connection&> {
      auto guard = lock_connection(connection);
      if (!guard) return std::unexpected(std::move(guard.error()));
      return work(**guard);
    };
  }

  ConnectionHandle connection_;
  blocking::BlockingOperationTracker tracker_;
};

// One transaction of a closure: BEGIN IMMEDIATE now; ROLLBACK when it goes uncommitted (an error
// return or an exception unwinding), if the connection is still inside a transaction.
class ImmediateTransaction {
 public:
  static StoreResult<ImmediateTransaction> begin(sqlite::Connection& connection);
  ImmediateTransaction(ImmediateTransaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ~ImmediateTransaction();

  StoreResult<void> commit();

 private:
  explicit ImmediateTransaction(sqlite::Connection& connection) : connection_(&connection) {}
  sqlite::Connection* connection_;
};

}  // namespace quorvantis::storage
