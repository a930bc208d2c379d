// The in-process envd service's bookkeeping, timed in the same run over one virtual provider:
// - `snapshot()` with 10,000 journal records against `snapshot()` of an empty journal
//   (`journal_ratio`): what copying the journal costs a snapshot;
// - `descriptor()` alone against the same empty snapshot (`descriptor_ratio`): what
//   `inspect_lifecycle` pays for the one descriptor it keeps of a whole snapshot.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/envd/local_envd.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace {

using quorvantis::async::block_on;
using quorvantis::envd::LocalEnvd;
using quorvantis::environment::VirtualEnvironmentProvider;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::shared_ptr<VirtualEnvironmentProvider> bench_provider() {
  auto provider = VirtualEnvironmentProvider::create();
  for (int i = 0; i < 20; ++i) provider = std::move(provider).with_file("src/f" + std::to_string(i), "content");
  return std::make_shared<VirtualEnvironmentProvider>(std::move(provider));
}

void BM_LocalEnvdSnapshot(benchmark::State& state) {
  auto provider = bench_provider();
  auto empty = LocalEnvd::create(provider);
  auto full = LocalEnvd::create(provider);
  for (int i = 0; i < 10000; ++i) {
    (void)full.record_operation("file.write", LocalEnvd::operation_metadata("src/f" + std::to_string(i % 20)));
  }
  constexpr int kSnapshots = 20;
  constexpr int kDescriptors = 20000;
  double journal = 0;
  double bare = 0;
  double descriptors = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kSnapshots; ++i) benchmark::DoNotOptimize(block_on(full.snapshot()));
    journal += seconds_since(t0) / kSnapshots;
    t0 = Clock::now();
    for (int i = 0; i < kSnapshots; ++i) benchmark::DoNotOptimize(block_on(empty.snapshot()));
    bare += seconds_since(t0) / kSnapshots;
    t0 = Clock::now();
    for (int i = 0; i < kDescriptors; ++i) benchmark::DoNotOptimize(empty.descriptor());
    descriptors += seconds_since(t0) / kDescriptors;
  }
  state.counters["journal_ratio"] = journal / bare;
  state.counters["descriptor_ratio"] = descriptors / bare;
}
BENCHMARK(BM_LocalEnvdSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
