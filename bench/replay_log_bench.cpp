// The in-memory replay log: 100k in-order appends to one scope with 8 live subscribers, then a
// replay near the tail, as a ratio to pushing the same events into a mutex-guarded vector.
// The SQLite replay log: 1,000 appends (encode, insert-or-compare, live broadcast) as a ratio to
// raw single-statement inserts of the same envelope bytes on the same file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/storage/replay/replay_log.hpp"
#include "quorvantis/stream/in_memory_replay_log.hpp"

namespace {

namespace base = quorvantis::base;
namespace storage = quorvantis::storage;
namespace stream = quorvantis::stream;

constexpr std::uint64_t kEvents = 100'000;

std::vector<stream::ReplayEvent> events(std::uint64_t count = kEvents) {
  const auto at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  std::vector<stream::ReplayEvent> out;
  out.reserve(count);
  for (std::uint64_t s = 1; s <= count; ++s) {
    out.push_back(stream::ReplayEvent{.scope = stream::ReplayScope("run:r"), .sequence = s, .timestamp = at,
                                      .event = stream::ReplayHeartbeat{}});
  }
  return out;
}

using Clock = std::chrono::steady_clock;

void BM_ReplayLogAppendRatio(benchmark::State& state) {
  const auto all = events();
  const stream::ReplayScope scope("run:r");
  Clock::duration log_time{}, vector_time{};
  for (auto _ : state) {
    stream::InMemoryReplayEventLog log;
    std::vector<stream::ReplaySubscription> subscribers;
    for (int i = 0; i < 8; ++i) subscribers.push_back(log.subscribe_now(scope, std::nullopt).value());
    const auto t0 = Clock::now();
    for (const auto& event : all) benchmark::DoNotOptimize(log.append_now(scope, event));
    auto tail = log.replay_after_now(
        scope, stream::ReplayCursor{.family = stream::ReplayCursorFamily::replay_event, .scope = scope,
                                    .sequence = kEvents - 100},
        std::nullopt);
    benchmark::DoNotOptimize(tail);
    const auto t1 = Clock::now();
    std::mutex mutex;
    std::vector<stream::ReplayEvent> plain;
    for (const auto& event : all) {
      std::lock_guard lock(mutex);
      plain.push_back(event);
    }
    benchmark::DoNotOptimize(plain);
    const auto t2 = Clock::now();
    log_time += t1 - t0;
    vector_time += t2 - t1;
  }
  state.counters["log/vector"] = std::chrono::duration<double>(log_time).count() /
                                 std::chrono::duration<double>(vector_time).count();
}
BENCHMARK(BM_ReplayLogAppendRatio)->Unit(benchmark::kMillisecond);

void BM_SqliteReplayLogAppendRatio(benchmark::State& state) {
  constexpr std::uint64_t kAppends = 1000;
  const auto path =
      std::filesystem::temp_directory_path() / ("quorvantis-replay-bench-" + quorvantis::base::uuid_v4());
  auto connection = storage::sqlite::open_sqlite_connection(path.string()).value();
  const auto storage_handle = storage::SqliteStorage::from_connection(std::move(connection)).value();
  auto log = storage_handle.replay_event_log();
  auto subscription = quorvantis::async::block_on(log.subscribe(stream::ReplayScope("bench"), std::nullopt)).value();
  const auto all = events(kAppends);
  std::vector<std::string> texts;
  for (const auto& event : all) texts.push_back(quorvantis::core::try_to_versioned_json(event).value());
  Clock::duration log_time{}, raw_time{};
  int iteration = 0;
  for (auto _ : state) {
    const stream::ReplayScope scope("log-" + std::to_string(iteration));
    const std::string raw_scope = "raw-" + std::to_string(iteration++);
    const auto t0 = Clock::now();
    for (const auto& event : all) benchmark::DoNotOptimize(quorvantis::async::block_on(log.append(scope, event)));
    const auto t1 = Clock::now();
    {
      auto guard = log.replay_lock().value();
      auto insert = guard->prepare(
                             "INSERT OR IGNORE INTO replay_events (scope, sequence_no, record, created_at) "
                             "VALUES (?1, ?2, ?3, ?4)")
                        .value();
      for (std::uint64_t i = 0; i < kAppends; ++i) {
        (void)insert.bind_all(raw_scope, static_cast<std::int64_t>(i + 1), texts[i], "2026-01-01T00:00:00+00:00");
        benchmark::DoNotOptimize(insert.execute());
        insert.reset();
      }
    }
    const auto t2 = Clock::now();
    log_time += t1 - t0;
    raw_time += t2 - t1;
  }
  state.counters["log/raw"] =
      std::chrono::duration<double>(log_time).count() / std::chrono::duration<double>(raw_time).count();
  std::error_code ignored;
  for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
}
BENCHMARK(BM_SqliteReplayLogAppendRatio)->Unit(benchmark::kMillisecond);

}  // namespace
