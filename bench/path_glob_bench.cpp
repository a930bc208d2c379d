// PathGlob::is_match against fnmatch(FNM_PATHNAME) over 100k generated paths, on patterns both
// dialects read alike (no "**", no braces). Each run times both over the same paths and reports
// `ratio` = PathGlob time / fnmatch time.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "quorvantis/environment/path.hpp"

namespace {

using quorvantis::environment::PathGlob;

const std::vector<std::string>& paths() {
  static const std::vector<std::string> list = [] {
    std::mt19937 random(7);
    const char* dirs[] = {"src", "lib", "include", "tests", "docs", "build", "vendor", "tools"};
    const char* exts[] = {".cpp", ".hpp", ".rs", ".md", ".txt", ".json", ".py", ".h"};
    std::vector<std::string> out;
    out.reserve(100'000);
    for (int i = 0; i < 100'000; ++i) {
      std::string p;
      const int depth = 1 + static_cast<int>(random() % 4);
      for (int d = 0; d < depth; ++d) {
        p += dirs[random() % 8];
        p += '/';
      }
      p += "file_" + std::to_string(random() % 5000);
      p += exts[random() % 8];
      out.push_back(std::move(p));
    }
    return out;
  }();
  return list;
}

void run(benchmark::State& state, const char* pattern) {
  auto glob = PathGlob::compile(pattern).value();
  const auto& list = paths();
  double ours = 0;
  double theirs = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : list) hits += glob.is_match(p) ? 1 : 0;
    auto t1 = std::chrono::steady_clock::now();
    for (const auto& p : list) hits += ::fnmatch(pattern, p.c_str(), FNM_PATHNAME) == 0 ? 1 : 0;
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(hits);
  state.counters["ratio"] = ours / theirs;
  state.counters["ns_per_path"] = ours * 1e9 / (static_cast<double>(state.iterations()) * list.size());
}

void BM_GlobVsFnmatch_DirStar(benchmark::State& state) { run(state, "src/*/file_1*.cpp"); }
void BM_GlobVsFnmatch_Class(benchmark::State& state) { run(state, "lib/[a-m]*/file_[0-4]?.h"); }
void BM_GlobVsFnmatch_Literal(benchmark::State& state) { run(state, "docs/docs/file_42.md"); }
BENCHMARK(BM_GlobVsFnmatch_DirStar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobVsFnmatch_Class)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobVsFnmatch_Literal)->Unit(benchmark::kMillisecond);

}  // namespace
