// Projecting 100k streamed text deltas (the per-delta cost a live run pays on its display path), as
// a ratio to writing the same raw records as JSON with the record codec.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/stream/display/projector.hpp"

namespace {

namespace stream = quorvantis::stream;
namespace model = quorvantis::model;

constexpr std::uint64_t kRecords = 100'000;

std::vector<stream::AgentStreamRecord> deltas() {
  std::vector<stream::AgentStreamRecord> out;
  out.reserve(kRecords);
  for (std::uint64_t s = 1; s <= kRecords; ++s) {
    out.push_back({.sequence = s,
                   .event = stream::ModelStreamEvent{.step = 1, .event = model::PartDelta::text(0, "token ")}});
  }
  return out;
}

using Clock = std::chrono::steady_clock;

void BM_ProjectTextDeltasRatio(benchmark::State& state) {
  const auto records = deltas();
  const stream::DefaultDisplayMessageProjector projector;
  const stream::DisplayProjectionContext context{.session_id = "session_1", .run_id = "run_1"};
  Clock::duration project_time{}, write_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& record : records) benchmark::DoNotOptimize(projector.project_record(context, record));
    const auto t1 = Clock::now();
    for (const auto& record : records) benchmark::DoNotOptimize(quorvantis::base::to_json_text(record));
    const auto t2 = Clock::now();
    project_time += t1 - t0;
    write_time += t2 - t1;
  }
  state.counters["project/write"] = std::chrono::duration<double>(project_time).count() /
                                    std::chrono::duration<double>(write_time).count();
}
BENCHMARK(BM_ProjectTextDeltasRatio)->Unit(benchmark::kMillisecond);

}  // namespace
