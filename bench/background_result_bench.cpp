// Recording a background attempt's terminal result digests its full text and keeps a cut copy. On
// an 8 MiB result, measured in one run: building the result record as a ratio to SHA-256 over the
// same bytes, so the cut and the record show as what they cost beside the digest.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "quorvantis/agent/subagent/supervisor/supervisor_records.hpp"
#include "quorvantis/base/sha256.hpp"

namespace {

namespace base = quorvantis::base;
namespace supervisor = quorvantis::agent::subagent::supervisor;

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_TerminalResultAgainstDigest(benchmark::State& state) {
  const std::string text(8 << 20, 'r');
  const supervisor::BackgroundSubagentLimits limits;
  supervisor::BackgroundSubagentTaskInfo info;
  info.attempt_id = quorvantis::core::SubagentAttemptId("attempt_1");
  info.agent_id = "agent_1";
  info.subagent_name = "researcher";
  const auto completed_at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  Clock::duration terminal{}, digest{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(supervisor::BackgroundSubagentTaskResult::terminal(
        info, supervisor::BackgroundSubagentExecutionStatus::completed, text, std::nullopt,
        limits.max_inline_result_bytes, limits.result_retention, completed_at));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(base::Sha256().update(text).finish());
    const auto t2 = Clock::now();
    terminal += t1 - t0;
    digest += t2 - t1;
  }
  state.counters["terminal/sha256"] = seconds(terminal) / seconds(digest);
}
BENCHMARK(BM_TerminalResultAgainstDigest)->Unit(benchmark::kMillisecond);

}  // namespace
