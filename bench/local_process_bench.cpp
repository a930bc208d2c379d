// run_shell("true") through the local provider while 7 background processes finish together (the
// command reaps them first: each join of their readers and their final snapshots), against the
// same command over an empty process table, in the same run (`reap_ratio`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvantis::environment;
using quorvantis::async::block_on;
using Clock = std::chrono::steady_clock;

void BM_RunShellWhileReaping(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() / "env-process-bench";
  fs::create_directories(base);
  auto make = [&] {
    return std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(base).value().with_policy(
        {.file = {}, .shell = {.allowed_programs = {}, .allow_shell = true}}));
  };
  auto provider = make();
  auto idle = make();  // its table stays empty
  double busy = 0;
  double empty = 0;
  for (auto _ : state) {
    for (int i = 0; i < 7; ++i) (void)block_on(provider->start_process({.command = "printf done"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all seven have exited
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(block_on(provider->run_shell({.command = "true"})));
    busy += std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    benchmark::DoNotOptimize(block_on(idle->run_shell({.command = "true"})));
    empty += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["reap_ratio"] = busy / empty;
  provider.reset();
  idle.reset();
  fs::remove_all(base);
}
BENCHMARK(BM_RunShellWhileReaping)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
