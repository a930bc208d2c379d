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
#include "quorvantis/storage/storage.hpp"

namespace quorvantis::storage::sqlite {
namespace {

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(path, missing);
  return missing ? 0 : size;
}

// Readers in other connections (other processes, in a deployment) that each hold a read for a
// while and start the next at once, staggered, so that every commit of the writer finds one of
// them on a snapshot older than the commit: a checkpoint that never waits can then never copy the
// whole log, and the log never starts anew.
TEST(WalCheckpoint, ReadersThatAlwaysOverlapTheWriterDoNotLetTheLogGrow) {
  const base::testing::ScratchDir scratch("quorvantis-wal");
  const auto path = (scratch.path() / "store.db").string();
  const auto wal = scratch.path() / "store.db-wal";
  auto writer = Connection::open(path).value();
  ASSERT_TRUE(writer.execute_batch("PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
                                   "CREATE TABLE t (x TEXT NOT NULL)"));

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

  // Each checkpoint starts at about 1,000 pages of 4 kB; a commit that finds readers outstaying
  // the wait adds its frames and leaves the rest to the next one.
  constexpr std::uintmax_t kBound = 2 * kWalCheckpointFrames * (4096 + 24);
  EXPECT_LT(largest, kBound);
  EXPECT_LT(size_of(wal), kBound);
}

// One reader holding a read for long keeps the whole log in use: nothing can shorten it meanwhile. Once it has gone, the log starts anew and
// its file is cut back to the size limit.
TEST(WalCheckpoint, ALogALongReaderMadeGrowIsCutBackOnceTheReaderHasGone) {
  const base::testing::ScratchDir scratch("quorvantis-wal");
  const auto path = (scratch.path() / "store.db").string();
  const auto wal = scratch.path() / "store.db-wal";
  const auto storage = SqliteStorage::from_connection(open_sqlite_connection(path).value()).value();
  auto guard = storage.lock().value();
  auto& writer = *guard;
  ASSERT_TRUE(writer.execute_batch("PRAGMA synchronous = NORMAL;\nCREATE TABLE t (x TEXT NOT NULL)"));
  auto reader = Connection::open(path).value();
  ASSERT_TRUE(reader.execute_batch("BEGIN"));
  ASSERT_TRUE(reader.execute("SELECT count(*) FROM t"));

  const std::string row(64 * 1024, 'x');
  const auto insert = [&] { return writer.execute("INSERT INTO t (x) VALUES (?1)", std::string_view(row)); };
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(insert());
  const auto grown = size_of(wal);
  ASSERT_TRUE(reader.execute_batch("COMMIT"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert());

  EXPECT_GT(grown, 2 * static_cast<std::uintmax_t>(kWalSizeLimit));
  EXPECT_LE(size_of(wal), static_cast<std::uintmax_t>(kWalSizeLimit));
}

}  // namespace
}  // namespace quorvantis::storage::sqlite
