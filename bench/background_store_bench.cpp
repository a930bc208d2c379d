// The background-subagent passes of the SQLite store against what they cannot avoid, measured in
// one run on one file:
// - an artifact commit into a namespace holding 1,000 live 64 KB artifacts, as a ratio to the same
//   commit into an empty namespace (the quota sum walks the live rows of the expiry index and
//   takes each size the store kept; no artifact is read again);
// - reconciliation over 10,000 stored attempts, mostly finished, as a ratio to a raw SELECT of the
//   same record texts;
// - a heartbeat on a second store object while that reconciliation runs, as a ratio to an idle
//   heartbeat (the pass reads its attempts without the write lock; maintenance_batch_bench.cpp
//   measures a pass that changes every attempt).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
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
using Execution = session::DurableBackgroundSubagentExecutionStatus;

using background_bench::kStart;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A file store with a parent session and run, removed when the object goes.
struct BenchStore {
  storage::testing::ScratchDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kStart);
  storage::SqliteSessionStore store = storage::SqliteSessionStore::open(dir.file("store.db"), clock).value();

  BenchStore() {
    base::ManualClock fixed(kStart);
    (void)quorvantis::async::block_on(store.save_session(session::SessionRecord::create(core::SessionId("s"), fixed)));
    (void)quorvantis::async::block_on(store.append_run(
        session::RunRecord::create(core::SessionId("s"), core::RunId("r"), core::ConversationId("c"), fixed)));
  }

  // An attempt running under host-a until an hour from the start.
  session::BackgroundSubagentRecord running(const std::string& attempt_id) const {
    return background_bench::running_attempt(attempt_id, kStart + std::chrono::hours(1));
  }
  // Rows written directly, in one transaction.
  void seed(const std::vector<session::BackgroundSubagentRecord>& records) const {
    auto guard = store.lock().value();
    (void)guard->execute_batch("BEGIN IMMEDIATE");
    for (const auto& record : records) (void)storage::background::save_background_record(*guard, record, true);
    (void)guard->execute_batch("COMMIT");
  }
};

session::BackgroundSubagentTerminalCommit artifact_commit(const session::BackgroundSubagentRecord& running,
                                                          const std::string& content) {
  session::BackgroundSubagentArtifact artifact{
      .artifact_ref = "art-" + running.attempt_id,
      .namespace_id = "local",
      .attempt_id = running.attempt_id,
      .content = content,
      .digest = session::background_subagent_result_digest(content, std::nullopt),
      .size_bytes = content.size(),
      .created_at = kStart,
      .expires_at = kStart + std::chrono::hours(24)};
  auto record = running;
  record.execution_status = Execution::completed;
  record.result_ref = session::DurableBackgroundSubagentResultRef{
      .artifact_ref = artifact.artifact_ref, .digest = artifact.digest, .size_bytes = artifact.size_bytes};
  record.retention_status = session::DurableBackgroundSubagentRetentionStatus::artifact;
  record.retention_expires_at = artifact.expires_at;
  record.terminal_at = kStart + std::chrono::seconds(1);
  record.updated_at = *record.terminal_at;
  return {.record = std::move(record),
          .artifact = std::move(artifact),
          .quota = session::BackgroundArtifactQuota{1 << 20, std::uint64_t{1} << 40}};
}

void BM_ArtifactCommitWithLiveArtifacts(benchmark::State& state) {
  const auto live = static_cast<int>(state.range(0));
  const std::string content(64 * 1024, 'x');
  BenchStore full;
  BenchStore empty;
  {
    std::vector<session::BackgroundSubagentRecord> seeded;
    for (int i = 0; i < live; ++i) seeded.push_back(full.running("live" + std::to_string(i)));
    full.seed(seeded);
    for (const auto& record : seeded) {
      (void)quorvantis::async::block_on(full.store.commit_background_subagent_terminal(artifact_commit(record, content)));
    }
  }
  Clock::duration full_time{}, empty_time{};
  int iteration = 0;
  for (auto _ : state) {
    const auto id = "new" + std::to_string(iteration++);
    state.PauseTiming();
    full.seed({full.running(id)});
    empty.seed({empty.running(id)});
    auto into_full = artifact_commit(full.running(id), content);
    auto into_empty = artifact_commit(empty.running(id), content);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto a = quorvantis::async::block_on(full.store.commit_background_subagent_terminal(std::move(into_full)));
    const auto t1 = Clock::now();
    auto b = quorvantis::async::block_on(empty.store.commit_background_subagent_terminal(std::move(into_empty)));
    const auto t2 = Clock::now();
    if (!a || !b) state.SkipWithError("commit failed");
    full_time += t1 - t0;
    empty_time += t2 - t1;
  }
  state.counters["full/empty"] = seconds_of(full_time) / seconds_of(empty_time);
}
BENCHMARK(BM_ArtifactCommitWithLiveArtifacts)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_ReconciliationAndHeartbeat(benchmark::State& state) {
  const auto attempts = static_cast<int>(state.range(0));
  BenchStore host;
  auto other = storage::SqliteSessionStore::open(host.dir.file("store.db"), host.clock).value();
  {
    std::vector<session::BackgroundSubagentRecord> seeded;
    for (int i = 0; i < attempts; ++i) {
      auto record = host.running("t" + std::to_string(i));
      if (i % 10 != 0) {
        record.execution_status = Execution::completed;
        record.result_ref = session::DurableBackgroundSubagentResultRef{.content = "done", .size_bytes = 4};
        record.retention_expires_at = kStart + std::chrono::hours(24);
        record.terminal_at = kStart;
      }
      seeded.push_back(std::move(record));
    }
    host.seed(seeded);
  }
  const auto heartbeat_on_other = [&] {
    return quorvantis::async::block_on(
        other.heartbeat_background_subagent("t0", "host-a", 1, kStart + std::chrono::hours(2)));
  };
  Clock::duration pass_time{}, raw_time{}, idle_beat{}, busy_beat{};
  for (auto _ : state) {
    // Judged at the start: every lease is still live, so the pass reads and decodes everything and
    // changes nothing.
    const auto t0 = Clock::now();
    auto changed = quorvantis::async::block_on(host.store.reconcile_background_subagents("local", kStart));
    const auto t1 = Clock::now();
    {
      auto guard = host.store.lock().value();
      auto statement = guard->prepare(
          "SELECT record FROM background_subagent_records WHERE namespace_id = ?1 ORDER BY updated_at, attempt_id").value();
      (void)statement.bind_all(std::string_view("local"));
      std::size_t bytes = 0;
      while (statement.step().value_or(false)) bytes += statement.text(0).value_or("").size();
      benchmark::DoNotOptimize(bytes);
    }
    const auto t2 = Clock::now();
    (void)heartbeat_on_other();
    const auto t3 = Clock::now();
    auto pass = std::async(std::launch::async, [&] {
      return quorvantis::async::block_on(host.store.reconcile_background_subagents("local", kStart));
    });
    // Once the pass is in flight, give it a moment to get going: the heartbeat must run during it,
    // not before it.
    while (host.store.tracker().in_flight() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto t4 = Clock::now();
    (void)heartbeat_on_other();
    const auto t5 = Clock::now();
    (void)pass.get();
    if (!changed || !changed->empty()) state.SkipWithError("reconciliation failed or changed records");
    pass_time += t1 - t0;
    raw_time += t2 - t1;
    idle_beat += t3 - t2;
    busy_beat += t5 - t4;
  }
  state.counters["reconcile/raw"] = seconds_of(pass_time) / seconds_of(raw_time);
  state.counters["heartbeat busy/idle"] = seconds_of(busy_beat) / seconds_of(idle_beat);
}
BENCHMARK(BM_ReconciliationAndHeartbeat)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
