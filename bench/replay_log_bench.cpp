// The in-memory replay log: 100k in-order appends to one scope with 8 live subscribers, then a
// replay near the tail, as a ratio to pushing the same events into a mutex-guarded vector.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "quorvantis/stream/in_memory_replay_log.hpp"

namespace {

namespace base = quorvantis::base;
namespace stream = quorvantis::stream;

constexpr std::uint64_t kEvents = 100'000;

std::vector<stream::ReplayEvent> events() {
  const auto at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  std::vector<stream::ReplayEvent> out;
  out.reserve(kEvents);
  for (std::uint64_t s = 1; s <= kEvents; ++s) {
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

}  // namespace
