#include "quorvantis/storage/store/session_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/storage/migrations/schema.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::SessionStoreError;
namespace asio = boost::asio;

SqliteSessionStore memory_store() {
  auto store = SqliteSessionStore::in_memory();
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

// A closure that writes one row of session_records.
auto insert_row(std::string id) {
  return [id = std::move(id)](sqlite::Connection& connection) -> StoreResult<void> {
    auto written = connection.execute("INSERT INTO session_records VALUES (?1, '{}', 't', 't')", id);
    if (!written) return std::unexpected(sqlite::map_sqlite_session_error(std::move(written.error())));
    return {};
  };
}

std::int64_t rows(const SqliteSessionStore& store) {
  auto guard = store.lock();
  EXPECT_TRUE(guard.has_value());
  auto count = (*guard)->prepare("SELECT COUNT(*) FROM session_records").value();
  EXPECT_TRUE(count.step().value_or(false));
  return count.integer(0).value_or(-1);
}

TEST(SqliteSessionStoreFrame, NothingRunsUntilAwaitedAndErrorsPassThrough) {
  auto store = memory_store();
  { auto unawaited = store.run_locked(insert_row("s1")); }
  EXPECT_EQ(rows(store), 0);

  auto done = async::block_on(store.run_locked(insert_row("s1")));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(rows(store), 1);
  auto error = async::block_on(store.run_locked([](sqlite::Connection&) -> StoreResult<void> {
    return std::unexpected(SessionStoreError::not_found("s9"));
  }));
  EXPECT_EQ(error, std::unexpected(SessionStoreError::not_found("s9")));
}

TEST(SqliteSessionStoreFrame, ACancelledWaitLeavesTheClosureToCommit) {
  auto store = memory_store();
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto work = [&started, released, insert = insert_row("s1")](sqlite::Connection& connection) mutable {
    started.set_value();
    released.wait();
    return insert(connection);
  };
  // The operation and its cancellation share one strand: a signal is not thread-safe.
  auto strand = asio::make_strand(async::shared_runtime().executor());
  asio::cancellation_signal cancel;
  std::promise<bool> outcome;
  auto finished = outcome.get_future();
  asio::co_spawn(strand, store.run_tracked(std::move(work)),
                 asio::bind_cancellation_slot(cancel.slot(), [&outcome](std::exception_ptr error, auto) {
                   outcome.set_value(error != nullptr);
                 }));
  started.get_future().wait();
  // Repeated until the wait has parked; a waiter that already ended needs no more.
  for (int i = 0; i < 20 && finished.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout; ++i) {
    asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::all); });
  }
  EXPECT_EQ(store.tracker().in_flight(), 1u);
  release.set_value();
  EXPECT_TRUE(finished.get());  // the wait ended by cancellation
  EXPECT_TRUE(async::block_on(store.drain_background_subagent_operations()).has_value());
  EXPECT_EQ(store.tracker().in_flight(), 0u);
  EXPECT_EQ(rows(store), 1);
}

TEST(SqliteSessionStoreFrame, AThrowingClosurePoisonsEveryLockOfItsStorage) {
  auto connection = sqlite::open_in_memory_sqlite_connection();
  auto storage = SqliteStorage::from_connection(std::move(*connection));
  ASSERT_TRUE(storage.has_value());
  auto first = storage->session_store();
  auto second = storage->session_store();
  auto thrown = async::block_on(first.run_locked([](sqlite::Connection&) -> StoreResult<void> {
    throw std::runtime_error("disk on fire");
  }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().display(), "session store failed: blocking SQLite task failed: disk on fire");
  const std::string poisoned = "session store failed: poisoned lock: another task failed inside";
  EXPECT_EQ(async::block_on(first.run_locked(insert_row("s1"))).error().display(), poisoned);
  EXPECT_EQ(async::block_on(second.run_locked(insert_row("s1"))).error().display(), poisoned);
  EXPECT_EQ(storage->lock().error().display(), poisoned);
  auto fresh = memory_store();
  EXPECT_TRUE(async::block_on(fresh.run_locked(insert_row("s1"))).has_value());
}

TEST(SqliteSessionStoreFrame, DrainWaitsOnlyForItsOwnTrackerButTheLockIsShared) {
  auto connection = sqlite::open_in_memory_sqlite_connection();
  auto storage = SqliteStorage::from_connection(std::move(*connection)).value();
  auto busy = storage.session_store();
  auto idle = storage.session_store();
  EXPECT_TRUE(async::block_on(idle.drain_background_subagent_operations()).has_value());

  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto work = [&started, released](sqlite::Connection&) -> StoreResult<void> {
    started.set_value();
    released.wait();
    return std::unexpected(SessionStoreError::failed("whatever the result"));
  };
  auto running = std::async(std::launch::async, [&] { return async::block_on(busy.run_tracked(std::move(work))); });
  started.get_future().wait();
  // The other store's tracker is empty, even while this one's closure holds the shared lock.
  EXPECT_TRUE(async::block_on(idle.drain_background_subagent_operations()).has_value());
  auto drained = std::async(std::launch::async,
                            [&] { return async::block_on(busy.drain_background_subagent_operations()); });
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The other store shares the connection lock: its operation waits for the long closure.
  auto held_back = std::async(std::launch::async, [&] { return async::block_on(idle.run_locked(insert_row("s1"))); });
  EXPECT_EQ(held_back.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(drained.get().has_value());
  EXPECT_FALSE(running.get().has_value());
  EXPECT_TRUE(held_back.get().has_value());
}

TEST(SqliteSessionStoreFrame, OpeningFiles) {
  const testing::ScratchDir dir;
  auto missing = SqliteSessionStore::open(dir.file("no/such/dir/store.db"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "session store failed: unable to open database file \"" +
                                           dir.file("no/such/dir/store.db") + "\": the directory \"" +
                                           dir.file("no/such/dir") + "\" does not exist");
  auto unnamed = SqliteSessionStore::open("");
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().display(), "session store failed: " + std::string(sqlite::kEmptyPath));

  auto store = SqliteSessionStore::open(dir.file("store.db"));
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_EQ(testing::sqlite3_tool(dir.file("store.db"), "SELECT COUNT(*) FROM quorvantis_schema_migrations;"),
            std::to_string(kMigrationCount) + "\n");

  auto a = memory_store();
  auto b = memory_store();
  ASSERT_TRUE(async::block_on(a.run_locked(insert_row("s1"))).has_value());
  EXPECT_EQ(rows(b), 0);
}

TEST(ImmediateTransaction, RollsBackUnlessCommitted) {
  auto store = memory_store();
  auto guard = store.lock();
  ASSERT_TRUE(guard.has_value());
  auto& connection = **guard;
  {
    auto transaction = ImmediateTransaction::begin(connection);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(insert_row("s1")(connection).has_value());
  }
  EXPECT_TRUE(connection.autocommit());
  {
    auto transaction = ImmediateTransaction::begin(connection);
    ASSERT_TRUE(insert_row("s2")(connection).has_value());
    EXPECT_TRUE(transaction->commit().has_value());
  }
  auto count = connection.prepare("SELECT group_concat(session_id) FROM session_records").value();
  ASSERT_TRUE(count.step().value_or(false));
  EXPECT_EQ(count.text(0), "s2");
}

}  // namespace
}  // namespace quorvantis::storage
