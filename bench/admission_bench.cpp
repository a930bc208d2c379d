// Run admissions against raw SQLite on the same file, measured in one run: an acquisition and its
// finalization with session state of 10 KB, 1 MB and 10 MB, as a ratio to a raw update of the same
// session-record bytes; and the latency of a heartbeat while a sweep of 1,000 expired admissions
// runs on another store of the file, as a ratio to an idle heartbeat.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace {

namespace base = quorvantis::base;
namespace core = quorvantis::core;
namespace session = quorvantis::session;
namespace storage = quorvantis::storage;

using Clock = std::chrono::steady_clock;
using quorvantis::async::block_on;

session::AcquireRunAdmission command_of(const std::string& session_id, const std::string& run,
                                        base::Timestamp expires) {
  return session::AcquireRunAdmission{
      .run = session::RunRecord::create(core::SessionId(session_id), core::RunId(run), core::ConversationId("conv")),
      .namespace_id = "ns",
      .host_instance_id = "host",
      .admission_id = "a-" + run,
      .idempotency_key = "k-" + run,
      .command_fingerprint = "fp",
      .lease_expires_at = expires};
}

double ratio(Clock::duration a, Clock::duration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

void BM_AcquireAndFinalizeRatio(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  storage::testing::ScratchDir dir;
  auto store = storage::SqliteSessionStore::open(dir.file("store.db")).value();
  auto record = session::SessionRecord::create(core::SessionId("s"));
  record.namespace_id = "ns";
  record.metadata["state"] = std::string(bytes, 'z');
  (void)block_on(store.save_session(record));
  Clock::duration store_time{}, raw_time{}, written_time{};
  int iteration = 0;
  for (auto _ : state) {
    const auto run = "run_" + std::to_string(iteration++);
    const auto t0 = Clock::now();
    auto receipt = block_on(
        store.acquire_run_admission(command_of("s", run, base::system_clock()->now() + std::chrono::hours(1))));
    auto finalized = block_on(store.finalize_run_admission(
        receipt.value().lease, {.output_preview = "done", .status = session::DurableRunStatus::completed}));
    benchmark::DoNotOptimize(finalized);
    const auto t1 = Clock::now();
    {
      // The same session bytes written twice, as the acquisition and the finalization each do.
      auto guard = store.lock().value();
      auto select = guard->prepare("SELECT record FROM session_records WHERE session_id = 's'").value();
      (void)select.step();
      const auto bytes_now = select.text(0).value();
      select.reset();
      for (int write = 0; write < 2; ++write) {
        (void)guard->execute_batch("BEGIN IMMEDIATE");
        (void)guard->execute("UPDATE session_records SET record = ?1 WHERE session_id = 's'",
                             std::string_view(bytes_now));
        (void)guard->execute_batch("COMMIT");
      }
    }
    const auto t2 = Clock::now();
    {
      // As above, but each write changes the text's length, as the store's writes do (the run id
      // goes in and out of the session). SQLite leaves a row whose new bytes equal the stored ones
      // untouched, and rewrites only the changed pages of a row of the same size, so the writes
      // above commit no page and sync nothing, while the store's two commits each write the whole
      // record to the log and sync it: this one does the same durable work.
      auto guard = store.lock().value();
      auto select = guard->prepare("SELECT record FROM session_records WHERE session_id = 's'").value();
      (void)select.step();
      auto bytes_now = std::string(select.text(0).value());
      select.reset();
      // One more byte of the state in the first write, and back to the stored text in the second.
      const auto grown = bytes_now.find("zz");
      for (int write = 0; write < 2; ++write) {
        if (write == 0) {
          bytes_now.insert(grown, 1, 'z');
        } else {
          bytes_now.erase(grown, 1);
        }
        (void)guard->execute_batch("BEGIN IMMEDIATE");
        (void)guard->execute("UPDATE session_records SET record = ?1 WHERE session_id = 's'",
                             std::string_view(bytes_now));
        (void)guard->execute_batch("COMMIT");
      }
    }
    const auto t3 = Clock::now();
    store_time += t1 - t0;
    raw_time += t2 - t1;
    written_time += t3 - t2;
  }
  state.counters["store/raw"] = ratio(store_time, raw_time);
  state.counters["store/raw_written"] = ratio(store_time, written_time);
}
BENCHMARK(BM_AcquireAndFinalizeRatio)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

void BM_HeartbeatDuringSweepRatio(benchmark::State& state) {
  storage::testing::ScratchDir dir;
  auto sweeper = storage::SqliteSessionStore::open(dir.file("store.db")).value();
  auto owner = storage::SqliteSessionStore::open(dir.file("store.db")).value();
  auto live_session = session::SessionRecord::create(core::SessionId("live"));
  live_session.namespace_id = "ns";
  (void)block_on(owner.save_session(live_session));
  const auto far = base::system_clock()->now() + std::chrono::hours(1);
  const auto lease = block_on(owner.acquire_run_admission(command_of("live", "live_run", far))).value().lease;

  Clock::duration busy_time{}, idle_time{};
  std::int64_t busy_beats = 0, idle_beats = 0, refused = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // 1,000 admissions that have expired by the time of the sweep.
    const auto soon = base::system_clock()->now() + std::chrono::milliseconds(1);
    for (int i = 0; i < 1000; ++i) {
      const auto id = "s" + std::to_string(round) + "_" + std::to_string(i);
      auto record = session::SessionRecord::create(core::SessionId(id));
      record.namespace_id = "ns";
      (void)block_on(sweeper.save_session(record));
      (void)block_on(sweeper.acquire_run_admission(command_of(id, "r" + id, soon)));
    }
    ++round;
    state.ResumeTiming();

    for (int beat = 0; beat < 20; ++beat, ++idle_beats) {
      const auto t0 = Clock::now();
      if (!block_on(owner.heartbeat_run_admission(lease, far))) ++refused;
      idle_time += Clock::now() - t0;
    }
    auto sweep = std::async(std::launch::async, [&] {
      return block_on(sweeper.reconcile_expired_run_admissions("ns", base::system_clock()->now()));
    });
    // Heartbeats for as long as the sweep runs: each waits for the sweep's write lock.
    do {
      const auto t0 = Clock::now();
      if (!block_on(owner.heartbeat_run_admission(lease, far))) ++refused;
      busy_time += Clock::now() - t0;
      ++busy_beats;
    } while (sweep.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
    if (!sweep.get()) state.SkipWithError("the sweep failed");
  }
  state.counters["during_sweep/idle"] = ratio(busy_time / busy_beats, idle_time / idle_beats);
  state.counters["idle_us"] = std::chrono::duration<double, std::micro>(idle_time / idle_beats).count();
  state.counters["during_sweep_us"] = std::chrono::duration<double, std::micro>(busy_time / busy_beats).count();
  state.counters["refused_heartbeats"] = static_cast<double>(refused);
}
BENCHMARK(BM_HeartbeatDuringSweepRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
