// Write-mode resolve_provider_path of a six-level path against a bare realpath of the same path,
// timed together in each run: `ratio` = resolver time / realpath time. The resolver also walks
// every component for links (lstat each) and checks the roots and the policy.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <filesystem>

#include "quorvantis/environment/local_provider.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvantis::environment;

void BM_ResolveWriteSixLevels(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() / "env-resolve-bench";
  fs::create_directories(base / "a/b/c/d/e");
  auto provider = LocalEnvironmentProvider::create(base).value().with_policy(
      {.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true}, .shell = {}});
  const std::string request = "a/b/c/d/e/f.txt";
  const fs::path full = base / request;
  double ours = 0;
  double bare = 0;
  char buffer[PATH_MAX];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto resolved = provider.resolve_provider_path(request, AccessMode::write);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(::realpath((base / "a/b/c/d/e").c_str(), buffer));
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(resolved);
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / bare;
  fs::remove_all(base);
}
BENCHMARK(BM_ResolveWriteSixLevels);

}  // namespace
