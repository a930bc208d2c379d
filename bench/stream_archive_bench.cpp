// The SQLite stream archive against raw SQLite on the same file, measured in one run: appending
// 1,000 raw records (encode, insert-or-compare, one transaction) as a ratio to inserting the same
// envelope bytes in one transaction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"

namespace {

namespace core = quorvantis::core;
namespace storage = quorvantis::storage;
namespace stream = quorvantis::stream;

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kRecords = 1000;

void BM_AppendRawRecordsRatio(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / ("quorvantis-archive-bench-" + quorvantis::base::uuid_v4());
  auto connection = storage::sqlite::open_sqlite_connection(path.string()).value();
  auto storage_handle = storage::SqliteStorage::from_connection(std::move(connection)).value();
  storage::SqliteStreamArchive archive(storage_handle.connection());
  std::vector<stream::AgentStreamRecord> records;
  std::vector<std::string> texts;
  for (std::uint64_t s = 1; s <= kRecords; ++s) {
    records.push_back({.sequence = s, .event = stream::CustomEvent{core::AgentEvent("note", std::string(200, 'x'))}});
    texts.push_back(storage::sqlite::serialize_json_record(records.back()).value());
  }
  const core::SessionId session("session_bench");
  Clock::duration archive_time{}, raw_time{};
  int iteration = 0;
  for (auto _ : state) {
    const core::RunId run("run_archive_" + std::to_string(iteration));
    const std::string raw_run = "run_raw_" + std::to_string(iteration++);
    auto batch = records;
    const auto t0 = Clock::now();
    auto appended = quorvantis::async::block_on(archive.append_raw_records(session, run, std::move(batch)));
    benchmark::DoNotOptimize(appended);
    const auto t1 = Clock::now();
    {
      auto guard = archive.archive_lock().value();
      (void)guard->execute_batch("BEGIN IMMEDIATE");
      auto insert = guard->prepare(
                             "INSERT OR IGNORE INTO stream_records (session_id, run_id, sequence_no, record) "
                             "VALUES (?1, ?2, ?3, ?4)")
                        .value();
      for (std::uint64_t i = 0; i < kRecords; ++i) {
        (void)insert.bind_all(session.str(), raw_run, static_cast<std::int64_t>(i + 1), texts[i]);
        benchmark::DoNotOptimize(insert.execute());
        insert.reset();
      }
      (void)guard->execute_batch("COMMIT");
    }
    const auto t2 = Clock::now();
    archive_time += t1 - t0;
    raw_time += t2 - t1;
  }
  state.counters["archive/raw"] =
      std::chrono::duration<double>(archive_time).count() / std::chrono::duration<double>(raw_time).count();
  std::error_code ignored;
  for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
}
BENCHMARK(BM_AppendRawRecordsRatio)->Unit(benchmark::kMillisecond);

}  // namespace
