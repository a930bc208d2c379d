// run_shell("true") through the local provider (policy, cwd, scratch environment, permit, process
// group, two reader threads, polling) against a raw posix_spawn + waitpid of `/bin/sh -lc true`,
// timed in the same run: p50 and p99 ratios over 200 sequential runs, and 8 in parallel.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/local_provider.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorvantis::environment;
using quorvantis::async::block_on;
using Clock = std::chrono::steady_clock;

double raw_true() {
  const auto t0 = Clock::now();
  pid_t pid = 0;
  char sh[] = "/bin/sh";
  char lc[] = "-lc";
  char cmd[] = "true";
  char* argv[] = {sh, lc, cmd, nullptr};
  ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_RunShellTrue(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() / "env-shell-bench";
  fs::create_directories(base);
  auto provider = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(base).value().with_policy(
      {.file = {}, .shell = {.allowed_programs = {}, .allow_shell = true}}));
  for (auto _ : state) {
    std::vector<double> ours, raw;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(block_on(provider->run_shell({.command = "true"})));
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      raw.push_back(raw_true());
    }
    state.counters["p50_ratio"] = percentile(ours, 0.5) / percentile(raw, 0.5);
    state.counters["p99_ratio"] = percentile(ours, 0.99) / percentile(raw, 0.99);

    auto t0 = Clock::now();
    std::vector<std::future<void>> runs;
    for (int i = 0; i < 8; ++i) {
      runs.push_back(std::async(std::launch::async, [&] { (void)block_on(provider->run_shell({.command = "true"})); }));
    }
    for (auto& r : runs) r.get();
    const double parallel_ours = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    std::vector<std::future<double>> raws;
    for (int i = 0; i < 8; ++i) raws.push_back(std::async(std::launch::async, raw_true));
    for (auto& r : raws) r.get();
    const double parallel_raw = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["parallel8_ratio"] = parallel_ours / parallel_raw;
  }
  provider.reset();
  fs::remove_all(base);
}
BENCHMARK(BM_RunShellTrue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
