// Glob and grep of the local provider over a generated tree (about 100k files, nested .gitignore
// files) against ripgrep on the same tree in the same run: `ratio_j1` against `rg -j1` (our walk
// is sequential, so this is the main baseline) and `ratio` against rg with its default threads;
// `first50` variants stop at 50 results (rg through `head -n 50`). Full runs report a ratio only
// once our hit count equals rg's.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvantis::environment;
using quorvantis::async::block_on;
using Clock = std::chrono::steady_clock;

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path base = fs::temp_directory_path() / "env-search-bench";
    if (fs::exists(base / ".done")) return base;
    fs::remove_all(base);
    std::mt19937 random(7);
    const char* extensions[] = {".cpp", ".hpp", ".txt", ".log", ".md"};
    const int files = std::getenv("QUORVANTIS_BENCH_FILES") ? std::atoi(std::getenv("QUORVANTIS_BENCH_FILES")) : 100000;
    for (int i = 0; i < files; ++i) {
      const fs::path dir = base / ("d" + std::to_string(i % 40)) / ("e" + std::to_string(i % 23)) / ("f" + std::to_string(i % 7));
      if (i < 40 * 23 * 7) {
        fs::create_directories(dir);
        std::ofstream(dir / ".gitignore") << (i % 3 == 0 ? "*.log\n" : "generated*\n");
      }
      std::ofstream out(dir / ("file" + std::to_string(i) + extensions[random() % 5]));
      for (int l = 0; l < 20; ++l) out << (random() % 50 == 0 ? "int needle_value = 1;\n" : "some ordinary line of text\n");
    }
    std::ofstream(base / ".done") << "";
    return base;
  }();
  return root;
}

double seconds_of(const std::string& command) {
  const auto t0 = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[65536];
  while (pipe != nullptr && std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  if (pipe != nullptr) ::pclose(pipe);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::size_t lines_of(const std::string& command) {
  std::size_t lines = 0;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[65536];
  for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
  }
  if (pipe != nullptr) ::pclose(pipe);
  return lines;
}

// `ours` returns its hit count; in full runs it must equal rg's (`rg_hits_args` prints one line per
// hit: a file, or a matching line) before a ratio is reported.
template <class Ours>
void compare(benchmark::State& state, Ours ours, const std::string& rg_args, const std::string& rg_hits_args,
             bool first50) {
  const fs::path& root = tree();
  const std::string cd = "cd '" + root.string() + "' && ";
  const std::string tail = first50 ? " | head -n 50" : "";
  double mine = 0, rg1 = 0, rg = 0;
  // One untimed pass first: the tree's pages are then cached for every contender, not only for
  // whoever runs after the first.
  std::size_t hits = ours();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    hits = ours();
    mine += std::chrono::duration<double>(Clock::now() - t0).count();
    rg1 += seconds_of(cd + "rg -j1 --no-require-git " + rg_args + tail);
    rg += seconds_of(cd + "rg --no-require-git " + rg_args + tail);
  }
  const std::size_t expected = first50 ? 50 : lines_of(cd + "rg --no-require-git " + rg_hits_args);
  if (hits != expected) {
    state.SkipWithError(("hit counts differ: ours " + std::to_string(hits) + ", rg " + std::to_string(expected)).c_str());
    return;
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["ratio_j1"] = mine / rg1;
  state.counters["ratio"] = mine / rg;
}

std::shared_ptr<LocalEnvironmentProvider> provider() {
  static auto p = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(tree()).value().with_policy(
      {.file = {.allowed_paths = {}, .allow_read = true, .allow_write = false}, .shell = {}}));
  return p;
}

std::size_t globbed(const FileGlobOptions& options) {
  return block_on(provider()->glob("", "**/*.cpp", options)).value().size();
}
std::size_t grepped(const std::string& pattern, const FileGrepOptions& options) {
  return block_on(provider()->grep("", pattern, options)).value().size();
}

const std::string kRegex = "n[a-z]+_v\\w+ = \\d";

void BM_GlobCpp(benchmark::State& state) {
  compare(state, [] { return globbed({}); }, "--files -g '*.cpp'", "--files -g '*.cpp'", false);
}
void BM_GlobCppFirst50(benchmark::State& state) {
  compare(state, [] { return globbed({.max_results = 50}); }, "--files -g '*.cpp'", "", true);
}
void BM_GrepLiteral(benchmark::State& state) {
  compare(state, [] { return grepped("needle_value", {.context_lines = 3}); }, "-n -C3 needle_value",
          "-n needle_value", false);
}
void BM_GrepRegex(benchmark::State& state) {
  compare(state, [] { return grepped(kRegex, {.context_lines = 3}); }, "-n -C3 '" + kRegex + "'",
          "-n '" + kRegex + "'", false);
}
void BM_GrepLiteralFirst50(benchmark::State& state) {
  compare(state, [] { return grepped("needle_value", {.context_lines = 3, .max_results = 50}); },
          "-n -C3 needle_value", "", true);
}
BENCHMARK(BM_GlobCpp)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobCppFirst50)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepLiteral)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepRegex)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepLiteralFirst50)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
