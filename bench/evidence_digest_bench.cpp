// The run-evidence digest streams the commit's canonical text into SHA-256. Measured in one run,
// on a commit of 50k stream records and about 10 MB of checkpoint state: the digest as a ratio to
// hashing the same bytes already in memory, and to writing the text first and then hashing it;
// and the structural checks as a ratio to the digest.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/base/sha256.hpp"
#include "quorvantis/session/evidence.hpp"

namespace {

namespace base = quorvantis::base;
namespace core = quorvantis::core;
namespace session = quorvantis::session;
namespace stream = quorvantis::stream;

session::RunEvidenceCommit big_commit() {
  const auto at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  session::RunEvidenceCommit commit;
  commit.run = session::RunRecord::create(core::SessionId("s"), core::RunId("r"), core::ConversationId("c"),
                                          base::ManualClock(at));
  commit.run.status = session::DurableRunStatus::running;
  commit.stream_records.reserve(50'000);
  for (std::uint64_t i = 0; i < 50'000; ++i) {
    commit.stream_records.push_back(stream::AgentStreamRecord{
        .sequence = i, .event = stream::RunCompleteEvent{.run_id = "r", .output = "chunk of streamed text"}});
  }
  quorvantis::context::AgentCheckpoint checkpoint;
  checkpoint.run_id = core::RunId("r");
  checkpoint.conversation_id = core::ConversationId("c");
  checkpoint.state.run_id = core::RunId("r");
  checkpoint.state.conversation_id = core::ConversationId("c");
  checkpoint.metadata["blob"] = std::string(10 << 20, 'x');
  commit.checkpoints.push_back(std::move(checkpoint));
  return commit;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_EvidenceDigestRatios(benchmark::State& state) {
  const auto commit = big_commit();
  const std::string text = base::to_json_text(commit);
  Clock::duration streamed{}, in_memory{}, write_then_hash{}, validate{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(commit.digest());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(base::sha256_hex(text));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(base::sha256_hex(base::to_json_text(commit)));
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(commit.validate_structure());
    const auto t4 = Clock::now();
    streamed += t1 - t0;
    in_memory += t2 - t1;
    write_then_hash += t3 - t2;
    validate += t4 - t3;
  }
  state.counters["digest/hash_only"] = seconds(streamed) / seconds(in_memory);
  state.counters["digest/write_then_hash"] = seconds(streamed) / seconds(write_then_hash);
  state.counters["validate/digest"] = seconds(validate) / seconds(streamed);
}
BENCHMARK(BM_EvidenceDigestRatios)->Unit(benchmark::kMillisecond);

}  // namespace
