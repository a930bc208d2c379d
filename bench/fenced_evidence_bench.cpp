// The fenced run evidence commit against the unfenced one of the same evidence, measured in one run.
// The fence adds one key lookup and one lease decode inside the commit's transaction, so the ratio
// should stay near 1. Run with one store, and with a second store of the same file writing fenced
// evidence of its own session all along (two hosts sharing the database).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace {

namespace base = quorvantis::base;
namespace core = quorvantis::core;
namespace session = quorvantis::session;
namespace storage = quorvantis::storage;
namespace stream = quorvantis::stream;

using Clock = std::chrono::steady_clock;
using quorvantis::async::block_on;

const base::Timestamp kAt = *base::parse_rfc3339("2026-01-01T00:00:00Z");

session::RunEvidenceCommit evidence_of(const std::string& session_id, const std::string& run) {
  base::ManualClock fixed(kAt);
  session::RunEvidenceCommit c;
  c.run =
      session::RunRecord::create(core::SessionId(session_id), core::RunId(run), core::ConversationId("conv"), fixed);
  c.run.status = session::DurableRunStatus::completed;
  c.run.output_preview = "done";
  c.context_state.started_at = kAt;
  for (std::uint64_t s = 1; s <= 50; ++s) {
    c.stream_records.push_back(
        {.sequence = s, .event = stream::CustomEvent{core::AgentEvent("note", std::string(200, 'x'))}});
    c.replay_events.push_back(stream::ReplayEvent{.scope = stream::run_scope(run), .sequence = s, .timestamp = kAt});
  }
  return c;
}

void add_session(storage::SqliteSessionStore& store, const std::string& id) {
  auto record = session::SessionRecord::create(core::SessionId(id));
  record.namespace_id = "ns";
  (void)block_on(store.save_session(record));
}

// Admits `run` into `session_id` for an hour.
session::RunAdmissionLease admit(storage::SqliteSessionStore& store, const std::string& session_id,
                                 const std::string& run) {
  session::AcquireRunAdmission command{.run = evidence_of(session_id, run).run,
                                       .namespace_id = "ns",
                                       .host_instance_id = "host",
                                       .admission_id = "a-" + run,
                                       .idempotency_key = "k-" + session_id + run,
                                       .command_fingerprint = "fp",
                                       .lease_expires_at = base::system_clock()->now() + std::chrono::hours(1)};
  return block_on(store.acquire_run_admission(std::move(command))).value().lease;
}

void BM_FencedEvidenceCommitRatio(benchmark::State& state) {
  const bool contended = state.range(0) == 2;
  const auto path = std::filesystem::temp_directory_path() / ("quorvantis-fenced-bench-" + base::uuid_v4());
  auto store = storage::SqliteSessionStore::open(path.string()).value();
  auto other = storage::SqliteSessionStore::open(path.string()).value();
  for (const auto* id : {"fenced", "plain", "other"}) add_session(store, id);

  // The second host: admit, commit fenced evidence, release, for as long as the measurement runs.
  std::atomic<bool> stop{false};
  std::thread writer;
  if (contended) {
    writer = std::thread([&] {
      for (int i = 0; !stop.load(); ++i) {
        const auto run = "other_" + std::to_string(i);
        const auto lease = admit(other, "other", run);
        (void)block_on(other.commit_run_evidence_fenced(lease, evidence_of("other", run)));
        (void)block_on(other.release_run_admission(lease));
      }
    });
  }

  Clock::duration fenced_time{}, plain_time{};
  int iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto run = "run_" + std::to_string(iteration++);
    const auto lease = admit(store, "fenced", run);
    auto fenced = evidence_of("fenced", run);
    auto plain = evidence_of("plain", run);
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto committed = block_on(store.commit_run_evidence_fenced(lease, std::move(fenced)));
    benchmark::DoNotOptimize(committed);
    const auto t1 = Clock::now();
    auto unfenced = block_on(store.commit_run_evidence(std::move(plain)));
    benchmark::DoNotOptimize(unfenced);
    const auto t2 = Clock::now();
    fenced_time += t1 - t0;
    plain_time += t2 - t1;
    if (!committed || !unfenced) state.SkipWithError("a commit failed");

    state.PauseTiming();
    (void)block_on(store.release_run_admission(lease));
    state.ResumeTiming();
  }
  stop = true;
  if (writer.joinable()) writer.join();
  state.counters["fenced/plain"] =
      std::chrono::duration<double>(fenced_time).count() / std::chrono::duration<double>(plain_time).count();
  std::error_code ignored;
  for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
}
// 1: one store; 2: another store of the same file writes its own session meanwhile.
BENCHMARK(BM_FencedEvidenceCommitRatio)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
