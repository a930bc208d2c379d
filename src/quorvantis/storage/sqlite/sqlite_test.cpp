#include "quorvantis/storage/sqlite/sqlite.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/storage/sqlite/large_blocks.hpp"
#include "quorvantis/storage/sqlite/wal_checkpointer.hpp"
#include "quorvantis/storage/storage.hpp"

namespace quorvantis::storage::sqlite {
namespace {

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(path, missing);
  return missing ? 0 : size;
}

// A store's writer with a table `t`, and a reader in a connection of its own holding a read
// begun before any row, so the whole log stays in use until the reader commits.
struct LogHeldByAReader {
  LogHeldByAReader()
      : path((scratch.path() / "store.db").string()),
        wal(scratch.path() / "store.db-wal"),
        storage(SqliteStorage::from_connection(open_sqlite_connection(path).value()).value()),
        guard(storage.lock().value()),
        reader(Connection::open(path).value()) {
    EXPECT_TRUE(guard->execute_batch("PRAGMA synchronous = NORMAL;\nCREATE TABLE t (x TEXT NOT NULL)"));
    EXPECT_TRUE(reader.execute_batch("BEGIN"));
    EXPECT_TRUE(reader.execute("SELECT count(*) FROM t"));
  }
  const base::testing::ScratchDir scratch{"quorvantis-wal"};
  const std::string path;
  const std::filesystem::path wal;
  const SqliteStorage storage;
  ConnectionGuard guard;
  Connection reader;
};

// Readers in other connections (other processes, in a deployment) that each hold a read for a
// while and start the next at once, staggered, so that every commit of the writer finds one of
// them on a snapshot older than the commit: a checkpoint that never waits can then never copy the
// whole log, and the log never starts anew.
// A kept statement is the one of the text asked for, whatever memory the text is in: one text
// asked for from many places, and texts built at run time in the same memory one after another.
TEST(KeptStatements, AreFoundByTheirText) {
  auto connection = Connection::open_in_memory().value();
  const auto answer = [&](std::string_view sql) {
    auto* statement = connection.cached(sql).value();
    EXPECT_TRUE(statement->step().value());
    const auto value = statement->integer(0).value();
    statement->reset();
    return value;
  };
  std::string sql = "SELECT 10";
  const auto* buffer = sql.data();
  for (int i = 0; i < 10; ++i) {
    sql.back() = static_cast<char>('0' + i);
    ASSERT_EQ(sql.data(), buffer);
    EXPECT_EQ(answer(sql), 10 + i);
  }
  std::string longer = "SELECT 1 + 1";
  EXPECT_EQ(answer(longer), 2);
  longer.resize(8);
  EXPECT_EQ(answer(longer), 1);
  const std::string copy = "SELECT 13";
  EXPECT_EQ(answer(copy), 13);
  EXPECT_EQ(answer(std::string_view("SELECT 13")), 13);
}

TEST(WalCheckpoint, ReadersThatAlwaysOverlapTheWriterDoNotLetTheLogGrow) {
  const base::testing::ScratchDir scratch("quorvantis-wal");
  const auto path = (scratch.path() / "store.db").string();
  const auto wal = scratch.path() / "store.db-wal";
  const auto storage = SqliteStorage::from_connection(open_sqlite_connection(path).value()).value();
  auto guard = storage.lock().value();
  auto& writer = *guard;
  ASSERT_TRUE(writer.execute_batch("PRAGMA synchronous = NORMAL;\nCREATE TABLE t (x TEXT NOT NULL)"));

  std::atomic<bool> done{false};
  std::atomic<int> reading{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      auto reader = Connection::open(path).value();
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      reading.fetch_add(1);
      while (!done.load()) {
        ASSERT_TRUE(reader.execute_batch("BEGIN"));
        ASSERT_TRUE(reader.execute("SELECT count(*) FROM t"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(reader.execute_batch("COMMIT"));
      }
    });
  }
  while (reading.load() < 2) std::this_thread::yield();

  // 400 commits of 64 kB each: about 6,400 pages of log in all.
  const std::string row(64 * 1024, 'x');
  std::uintmax_t largest = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(writer.execute("INSERT INTO t (x) VALUES (?1)", std::string_view(row)));
    largest = std::max(largest, size_of(wal));
  }
  done.store(true);
  readers.clear();

  // Each pass starts at about 1,000 pages of 4 kB; a writer that outruns the passes waits for
  // them from 1,500.
  constexpr std::uintmax_t kBound = 2 * 1000 * (4096 + 24);
  EXPECT_LT(largest, kBound);
  EXPECT_LT(size_of(wal), kBound);
}

// One reader holding a read for long keeps the whole log in use: nothing can shorten it meanwhile. Once it has gone, the log starts anew and
// its file is cut back to the size limit.
TEST(WalCheckpoint, ALogALongReaderMadeGrowIsCutBackOnceTheReaderHasGone) {
  LogHeldByAReader held;
  auto& writer = *held.guard;
  auto& reader = held.reader;
  const auto& wal = held.wal;

  const std::string row(64 * 1024, 'x');
  const auto insert = [&] { return writer.execute("INSERT INTO t (x) VALUES (?1)", std::string_view(row)); };
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(insert());
  const auto grown = size_of(wal);
  ASSERT_TRUE(reader.execute_batch("COMMIT"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert());

  EXPECT_GT(grown, 2 * static_cast<std::uintmax_t>(kWalSizeLimit));
  EXPECT_LE(size_of(wal), static_cast<std::uintmax_t>(kWalSizeLimit));
}

// A commit only tells the checkpointer how long the log is: one that passes the checkpoint's size
// while a reader holds the whole log does not wait for the reader, nor copy the log itself.
TEST(WalCheckpoint, ACommitDoesNotWaitForTheReadersInsideTheLog) {
  LogHeldByAReader held;
  auto& writer = *held.guard;
  auto& reader = held.reader;

  // About 1,300 frames: past the checkpoint's size, short of the size at which writers wait.
  const std::string row(64 * 1024, 'x');
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < 70; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer.execute("INSERT INTO t (x) VALUES (?1)", std::string_view(row)));
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  ASSERT_TRUE(reader.execute_batch("COMMIT"));

  EXPECT_LT(longest, kWalCheckpointWait);
  const auto counts = writer.checkpointer()->counts();
  EXPECT_EQ(counts.commit_waits, 0u);
}

// The checkpointer's connection goes with the writer's: the last one closed folds the log into the
// file and removes it, as with no checkpointer at all.
TEST(WalCheckpoint, TheLogIsFoldedIntoTheFileWhenTheStoreCloses) {
  const base::testing::ScratchDir scratch("quorvantis-wal");
  const auto path = (scratch.path() / "store.db").string();
  const auto wal = scratch.path() / "store.db-wal";
  {
    const auto storage = SqliteStorage::from_connection(open_sqlite_connection(path).value()).value();
    auto guard = storage.lock().value();
    ASSERT_TRUE(guard->execute_batch("CREATE TABLE t (x TEXT NOT NULL)"));
    const std::string row(64 * 1024, 'x');
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(guard->execute("INSERT INTO t (x) VALUES (?1)", std::string_view(row)));
    // A pass has run, so the checkpointer holds a connection of its own.
    while (guard->checkpointer()->counts().passes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(std::filesystem::exists(wal));
  auto reopened = Connection::open(path).value();
  auto count = reopened.prepare("SELECT count(*) FROM t").value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.integer(0).value(), 100);
}


// Long texts go through blocks SQLite's allocator keeps and hands out again: each reads back whole
// as they grow, shrink and grow past what was kept, written and read in turn, and nothing is kept
// once the last connection closes.
TEST(LargeBlocks, LongTextsReadBackWholeThroughKeptBlocksAndNoneStaysOnceClosed) {
  const base::testing::ScratchDir scratch{"quorvantis-blocks"};
  {
    auto connection = Connection::open((scratch.path() / "blocks.db").string()).value();
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL)"));
    constexpr std::size_t kKiB = 1024;
    const std::vector<std::size_t> sizes{300 * kKiB, 1024 * kKiB, 1100 * kKiB, 5000 * kKiB,
                                         400 * kKiB, 3000 * kKiB, 1024 * kKiB + 1, 9000 * kKiB};
    for (std::size_t turn = 0; turn < sizes.size(); ++turn) {
      std::string text(sizes[turn], ' ');
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + turn) % 26);
      ASSERT_TRUE(connection.execute("INSERT INTO t (id, x) VALUES (?1, ?2)", static_cast<std::int64_t>(turn), text));
      for (std::size_t earlier = 0; earlier <= turn; ++earlier) {
        auto row = connection.prepare("SELECT x FROM t WHERE id = ?1").value();
        ASSERT_TRUE(row.bind_all(static_cast<std::int64_t>(earlier)));
        ASSERT_TRUE(row.step().value());
        const auto stored = row.text_view(0).value();
        ASSERT_EQ(stored.size(), sizes[earlier]);
        for (std::size_t i = 0; i < stored.size(); i += 4099) {
          ASSERT_EQ(stored[i], static_cast<char>('a' + (i * 7 + earlier) % 26)) << earlier << " at " << i;
        }
        ASSERT_EQ(stored.back(), static_cast<char>('a' + ((stored.size() - 1) * 7 + earlier) % 26));
      }
    }
  }
  EXPECT_EQ(large_blocks::kept_bytes(), 0U);
}

}  // namespace
}  // namespace quorvantis::storage::sqlite
