#include "quorvantis/storage/storage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "quorvantis/async/fork_testing.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::SessionStoreError;

TEST(ColumnTime, WritesTheOffsetAndOrdersAsTheInstants) {
  using namespace std::chrono;
  const base::Timestamp start = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(format_column_time(start), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(format_column_time(start + milliseconds{120}), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(format_column_time(start + microseconds{1}), "2026-01-02T03:04:05.000001+00:00");
  EXPECT_EQ(format_column_time(start + nanoseconds{7}), "2026-01-02T03:04:05.000000007+00:00");

  std::mt19937_64 random(42);
  std::vector<base::Timestamp> instants;
  for (int i = 0; i < 300; ++i) {
    // Whole seconds, milliseconds, microseconds and nanoseconds, close together.
    const std::int64_t granularity[] = {1'000'000'000, 1'000'000, 1'000, 1};
    const auto offset = static_cast<std::int64_t>(random() % 3'000'000'000ULL);
    instants.push_back(start + nanoseconds{offset / granularity[i % 4] * granularity[i % 4]});
  }
  std::vector<std::pair<std::string, base::Timestamp>> texts;
  for (const auto instant : instants) {
    texts.emplace_back(format_column_time(instant), instant);
    EXPECT_EQ(base::parse_rfc3339(texts.back().first), instant);
  }
  std::ranges::sort(texts);
  EXPECT_TRUE(std::ranges::is_sorted(texts, {}, [](const auto& entry) { return entry.second; }));
}

TEST(ErrorMapping, BusyAndLockedAreTemporaryEverythingElseFails) {
  struct Case {
    sqlite::Error error;
    std::string session_text;
  };
  const std::vector<Case> cases = {
      {{SQLITE_BUSY, "database is locked"}, "session store temporarily unavailable: database is locked"},
      {{SQLITE_BUSY_SNAPSHOT, "snapshot"}, "session store temporarily unavailable: snapshot"},
      {{SQLITE_LOCKED, "table is locked"}, "session store temporarily unavailable: table is locked"},
      {{SQLITE_LOCKED_SHAREDCACHE, "shared"}, "session store temporarily unavailable: shared"},
      {{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.x"}, "session store failed: UNIQUE constraint failed: t.x"},
      {sqlite::Error::no_rows(), "session store failed: Query returned no rows"},
      {sqlite::Error::integral_range(), "session store failed: out of range integral type conversion attempted"},
      {sqlite::Error::column_type(0, "record", "NULL"), "session store failed: invalid column type NULL at index 0 (record)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlite::map_sqlite_session_error(c.error).display(), c.session_text);
    EXPECT_EQ(sqlite::map_sqlite_replay_error(c.error).display(), "stream operation failed: " + c.error.display());
  }
  EXPECT_EQ(sqlite::map_session_to_replay_error(SessionStoreError::not_found("s1")).display(),
            "stream operation failed: session record not found: s1");
  EXPECT_EQ(sqlite::map_session_to_replay_error(SessionStoreError::temporarily_unavailable("database is locked"))
                .display(),
            "stream operation failed: session store temporarily unavailable: database is locked");
  EXPECT_EQ(sqlite::map_display_session_error(sqlite::Error::integral_range()).display(),
            "session store failed: out of range integral type conversion attempted");
}

TEST(ErrorMapping, CheckedIntegerConversions) {
  EXPECT_EQ(sqlite::to_sql_integer(9223372036854775807ULL), 9223372036854775807LL);
  EXPECT_EQ(sqlite::to_sql_integer(9223372036854775808ULL), std::unexpected(sqlite::Error::integral_range()));
  EXPECT_EQ(sqlite::from_sql_integer(-1), std::unexpected(sqlite::Error::integral_range()));
  EXPECT_EQ(sqlite::from_sql_integer(0), 0u);
}

StoreResult<SqliteStorage> in_memory_storage() {
  auto connection = sqlite::open_in_memory_sqlite_connection();
  if (!connection) return base::forward_error(connection);
  return SqliteStorage::from_connection(std::move(*connection));
}

TEST(SqliteStorage, InMemoryStoragesAreMigratedAndShareNothing) {
  auto first = in_memory_storage();
  auto second = in_memory_storage();
  ASSERT_TRUE(first && second);
  {
    auto guard = first->lock();
    ASSERT_TRUE(guard);
    auto status = migrations::sqlite_migration_status_for_connection(**guard);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->current);
    EXPECT_EQ(status->applied.size(), kMigrationCount);
    ASSERT_TRUE((*guard)->execute("INSERT INTO session_records VALUES ('s1', '{}', 't', 't')"));
  }
  auto guard = second->lock();
  ASSERT_TRUE(guard);
  auto count = (*guard)->prepare("SELECT COUNT(*) FROM session_records");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->integer(0), 0);
}

TEST(SqliteStorage, AnExceptionEscapingWithTheGuardHeldPoisonsTheStorageForGood) {
  auto storage = in_memory_storage();
  ASSERT_TRUE(storage);
  const auto copy = *storage;  // another object made from the same storage
  try {
    auto guard = storage->lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    for (const SqliteStorage* holder : {static_cast<const SqliteStorage*>(&*storage), &copy}) {
      auto guard = holder->lock();
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error().display(), "session store failed: poisoned lock: another task failed inside");
    }
  }
  auto replay = lock_replay_connection(storage->connection());
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().display(), "stream operation failed: poisoned lock: another task failed inside");

  // An error handled inside, without unwinding through the guard, poisons nothing.
  auto fresh = in_memory_storage();
  ASSERT_TRUE(fresh);
  try {
    auto guard = fresh->lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  } catch (...) {
  }
  EXPECT_TRUE(fresh->lock());
}

StoreResult<SqliteStorage> file_storage(const std::string& path) {
  auto connection = sqlite::open_sqlite_connection(path);
  if (!connection) return base::forward_error(connection);
  return SqliteStorage::from_connection(std::move(*connection));
}

TEST(SqliteStorage, AWriteBlockedByAnotherProcessIsTemporarilyUnavailable) {
  const testing::ScratchDir dir;
  const auto path = dir.file("store.db");
  auto storage = file_storage(path);
  ASSERT_TRUE(storage);

  // The tool takes the write lock and keeps it while its input stays open.
  FILE* tool = ::popen(("sqlite3 -batch '" + path + "' > /dev/null 2>&1").c_str(), "w");
  ASSERT_NE(tool, nullptr);
  // It waits for our own writes rather than failing its BEGIN when they collide.
  std::fputs(".timeout 5000\nBEGIN IMMEDIATE;\n", tool);
  std::fflush(tool);

  auto guard = storage->lock();
  ASSERT_TRUE(guard);
  ASSERT_TRUE((*guard)->set_busy_timeout(std::chrono::milliseconds(20)));
  std::optional<SessionStoreError> error;
  for (int attempt = 0; attempt < 500 && !error; ++attempt) {
    auto written = (*guard)->execute("INSERT INTO session_records VALUES ('s1', '{}', 't', 't')");
    if (!written) {
      error = sqlite::map_sqlite_session_error(written.error());
    } else if (auto undone = (*guard)->execute("DELETE FROM session_records"); !undone) {
      // The tool took its lock between our two statements: the refusal looked for.
      error = sqlite::map_sqlite_session_error(undone.error());
    } else {
      // The tool has not taken its lock yet: try again.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::pclose(tool);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "session store temporarily unavailable: database is locked");
}

// The child of a fork finds the connection held by a thread it does not have: it refuses at once,
// lets its copy go without waiting for that thread, and a connection it opens itself works.
TEST(SqliteStorage, AStorageOpenedBeforeAForkRefusesUseInTheChild) {
  if (!async::kForkedChildrenStartThreads) GTEST_SKIP() << "this build's forked children cannot start threads";
  const testing::ScratchDir dir;
  const auto path = dir.file("store.db");
  auto storage = file_storage(path);
  ASSERT_TRUE(storage);
  ASSERT_TRUE((*storage->lock())->execute("INSERT INTO session_records VALUES ('s1', '{}', 't', 't')"));

  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = storage->lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  const auto child = async::passes_in_forked_child([&] {
    const std::string detail(sqlite::kCrossedFork);
    auto guard = storage->lock();
    auto replay = lock_replay_connection(storage->connection());
    if (guard || guard.error().display() != "session store failed: " + detail) return false;
    if (replay || replay.error().display() != "stream operation failed: " + detail) return false;
    { const SqliteStorage dropped = std::move(*storage); }  // its last handle goes here
    auto own = file_storage(path);
    auto own_guard = own ? own->lock() : std::unexpected(own.error());
    if (!own_guard) return false;
    auto count = (*own_guard)->prepare("SELECT COUNT(*) FROM session_records");
    return count && count->step().value_or(false) && count->integer(0) == 1;
  });
  release.set_value();
  holder.join();
  EXPECT_TRUE(child);
  auto guard = storage->lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->execute("DELETE FROM session_records"));
}

}  // namespace
}  // namespace quorvantis::storage
