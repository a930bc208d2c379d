// A lease heartbeat on a second store object while a maintenance pass changes 100,000 background
// attempts of the same file (a host restart: every attempt lost its owner), as a ratio to the same
// heartbeat with the file idle, measured in one run. The pass works in batches of short
// transactions, so a heartbeat waits for at most one batch instead of the whole pass. Heartbeats
// run back to back during the pass, which then spends most of its time letting them in; the pass
// alone, in batches and in one batch, gives what the batches cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "background_bench.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/storage/rows/background_records.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace {

namespace base = quorvantis::base;
namespace core = quorvantis::core;
namespace session = quorvantis::session;
namespace storage = quorvantis::storage;

using Clock = std::chrono::steady_clock;

using background_bench::kStart;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using background_bench::running_attempt;

// Two store objects on one file, as the maintaining host and a host that keeps its lease alive.
struct TwoStores {
  storage::testing::ScratchDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kStart);
  storage::SqliteSessionStore maintaining = storage::SqliteSessionStore::open(dir.file("store.db"), clock).value();
  storage::SqliteSessionStore beating = storage::SqliteSessionStore::open(dir.file("store.db"), clock).value();

  // `orphans` attempts whose lease ran out a minute after the start, and one that lives on.
  explicit TwoStores(int orphans) {
    base::ManualClock fixed(kStart);
    (void)quorvantis::async::block_on(
        maintaining.save_session(session::SessionRecord::create(core::SessionId("s"), fixed)));
    (void)quorvantis::async::block_on(maintaining.append_run(
        session::RunRecord::create(core::SessionId("s"), core::RunId("r"), core::ConversationId("c"), fixed)));
    auto guard = maintaining.lock().value();
    (void)guard->execute_batch("BEGIN IMMEDIATE");
    (void)storage::background::save_background_record(*guard, running_attempt("alive", kStart + std::chrono::hours(1)),
                                                      true);
    for (int i = 0; i < orphans; ++i) {
      (void)storage::background::save_background_record(
          *guard, running_attempt("t" + std::to_string(i), kStart + std::chrono::minutes(1)), true);
    }
    (void)guard->execute_batch("COMMIT");
    // The seeding's log folded into the database now, not during the idle heartbeats.
    (void)guard->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // One heartbeat of the live attempt from the other store; its time, or none when it failed.
  std::optional<Clock::duration> heartbeat(int round) {
    const auto t0 = Clock::now();
    const auto lease_end = kStart + std::chrono::hours(2) + std::chrono::seconds(round);
    auto beat = quorvantis::async::block_on(beating.heartbeat_background_subagent("alive", "host-a", 1, lease_end));
    if (!beat) return std::nullopt;
    return Clock::now() - t0;
  }
};

Clock::duration mean(const std::vector<Clock::duration>& times) {
  Clock::duration sum{};
  for (const auto t : times) sum += t;
  return times.empty() ? sum : sum / static_cast<long>(times.size());
}

// The time below which `share` of the sorted `times` lie.
double seconds_at(const std::vector<Clock::duration>& times, double share) {
  return seconds_of(times[static_cast<std::size_t>(share * static_cast<double>(times.size() - 1))]);
}

// The pass over `attempts` orphans with no other writer, in batches of `batch`.
Clock::duration pass_alone(int attempts, std::size_t batch) {
  TwoStores stores(attempts);
  auto store = stores.maintaining.with_maintenance_batch(batch);
  const auto t0 = Clock::now();
  (void)quorvantis::async::block_on(store.reconcile_background_subagents("local", kStart + std::chrono::minutes(2)));
  return Clock::now() - t0;
}

void BM_HeartbeatDuringMaintenancePass(benchmark::State& state) {
  const auto attempts = static_cast<int>(state.range(0));
  constexpr int kIdleBeats = 1000;
  std::vector<Clock::duration> idle, busy;
  Clock::duration pass_time{};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TwoStores stores(attempts);
    for (int i = 0; i < kIdleBeats; ++i) {
      if (auto t = stores.heartbeat(++round)) idle.push_back(*t);
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto pass = std::async(std::launch::async, [&] {
      return quorvantis::async::block_on(
          stores.maintaining.reconcile_background_subagents("local", kStart + std::chrono::minutes(2)));
    });
    // Heartbeats back to back for as long as the pass runs.
    while (pass.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      auto t = stores.heartbeat(++round);
      if (!t) {
        state.SkipWithError("heartbeat failed");
        break;
      }
      busy.push_back(*t);
    }
    auto changed = pass.get();
    pass_time += Clock::now() - t0;
    if (!changed || changed->size() != static_cast<std::size_t>(attempts)) {
      state.SkipWithError("the pass failed or missed attempts");
    }
  }
  if (busy.empty() || idle.empty()) return;
  std::sort(busy.begin(), busy.end());
  std::sort(idle.begin(), idle.end());
  // Against the idle heartbeats' mean and median alike.
  const double idle_mean = seconds_of(mean(idle));
  const double idle_median = seconds_at(idle, 0.5);
  state.counters["heartbeat busy/idle"] = seconds_of(mean(busy)) / idle_mean;
  state.counters["heartbeat busy p50/idle p50"] = seconds_at(busy, 0.5) / idle_median;
  state.counters["heartbeat busy p99/idle p50"] = seconds_at(busy, 0.99) / idle_median;
  state.counters["heartbeat busy max/idle p50"] = seconds_at(busy, 1.0) / idle_median;
  // The spread of the idle heartbeats themselves (the disk's), for reading the ones above.
  state.counters["heartbeat idle p99/idle p50"] = seconds_at(idle, 0.99) / idle_median;
  state.counters["heartbeat idle max/idle p50"] = seconds_at(idle, 1.0) / idle_median;
  state.counters["heartbeats during pass"] = static_cast<double>(busy.size());
  state.counters["idle heartbeat ms"] = idle_mean * 1e3;
  state.counters["pass with heartbeats s"] = seconds_of(pass_time);
  const auto batched = pass_alone(attempts, storage::kMaintenanceBatch);
  const auto whole = pass_alone(attempts, static_cast<std::size_t>(attempts));
  state.counters["pass alone s"] = seconds_of(batched);
  state.counters["pass alone batched/one batch"] = seconds_of(batched) / seconds_of(whole);
}
BENCHMARK(BM_HeartbeatDuringMaintenancePass)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
