// The in-memory provider's glob and default grep against the bare work they stand on, timed in the
// same run:
// - glob "**/*.rs" over 50k keys against a loop of PathGlob::is_match over the same keys and their
//   ancestors (`glob_ratio`);
// - the interface's default grep over 1k files against search_text over the same texts
//   (`grep_ratio`);
// - `stat` of implied directories (no key of their own, only keys below them) against `stat` of
//   file keys, 50k keys in the store (`stat_ratio`, near 1 when the directory test is a prefix probe
//   of the ordered maps rather than a scan of every key).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/search.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace {

using namespace quorvantis::environment;
using quorvantis::async::block_on;
using Clock = std::chrono::steady_clock;

std::vector<std::string> generated_keys(std::size_t count) {
  std::mt19937 random(11);
  const char* dirs[] = {"src", "lib", "include", "tests", "docs", "build", "vendor", "tools"};
  const char* exts[] = {".rs", ".md", ".txt", ".json", ".toml", ".py", ".rs", ".h"};
  std::set<std::string> keys;
  while (keys.size() < count) {
    std::string p;
    const int depth = 1 + static_cast<int>(random() % 4);
    for (int d = 0; d < depth; ++d) {
      p += dirs[random() % 8];
      p += '/';
    }
    p += "file_" + std::to_string(random() % 20000) + exts[random() % 8];
    keys.insert(std::move(p));
  }
  return {keys.begin(), keys.end()};
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_VirtualGlob(benchmark::State& state) {
  const auto keys = generated_keys(50'000);
  auto provider = VirtualEnvironmentProvider::create();
  for (const auto& k : keys) provider = std::move(provider).with_file(k, "");
  const auto glob = PathGlob::compile("**/*.rs").value();
  double ours = 0;
  double bare = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    hits += provider.glob_now("", "**/*.rs", {}).value().size();
    ours += seconds_since(t0);
    t0 = Clock::now();
    for (const auto& k : keys) {
      hits += glob.is_match(k) ? 1 : 0;
      for (const auto& a : path::logical_ancestors(k)) hits += glob.is_match(a) ? 1 : 0;
    }
    bare += seconds_since(t0);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["glob_ratio"] = ours / bare;
}
BENCHMARK(BM_VirtualGlob)->Unit(benchmark::kMillisecond);

void BM_VirtualGrep(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> files;
  std::mt19937 random(5);
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    for (int line = 0; line < 100; ++line) {
      text += (random() % 10 == 0) ? "let needle = " : "let value = ";
      text += std::to_string(random()) + ";\n";
    }
    files.emplace_back("src/m" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".rs", std::move(text));
  }
  auto provider = VirtualEnvironmentProvider::create();
  for (const auto& [p, text] : files) provider = std::move(provider).with_file(p, text);
  const auto regex = search::compile_line_regex("needle").value();
  double ours = 0;
  double bare = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    hits += block_on(provider.grep("", "needle", {})).value().size();
    ours += seconds_since(t0);
    t0 = Clock::now();
    std::vector<FileGrepMatch> matches;
    for (const auto& [p, text] : files) search::search_text(p, text, regex, 0, 0, 0, matches);
    hits += matches.size();
    bare += seconds_since(t0);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["grep_ratio"] = ours / bare;
}
BENCHMARK(BM_VirtualGrep)->Unit(benchmark::kMillisecond);

void BM_VirtualStatImpliedDirectory(benchmark::State& state) {
  const auto keys = generated_keys(50'000);
  auto provider = VirtualEnvironmentProvider::create();
  for (const auto& k : keys) provider = std::move(provider).with_file(k, "x");
  // Every 50th key and its parent directory, which exists only through the keys below it.
  std::vector<std::string> files;
  std::vector<std::string> directories;
  for (std::size_t i = 0; i < keys.size(); i += 50) {
    files.push_back(keys[i]);
    directories.push_back(keys[i].substr(0, keys[i].rfind('/')));
  }
  double implied = 0;
  double file = 0;
  std::size_t seen = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& d : directories) seen += provider.stat_now(d).value().is_dir ? 1 : 0;
    implied += seconds_since(t0);
    t0 = Clock::now();
    for (const auto& f : files) seen += provider.stat_now(f).value().is_file ? 1 : 0;
    file += seconds_since(t0);
  }
  if (seen != state.iterations() * (files.size() + directories.size())) state.SkipWithError("a stat answered wrongly");
  benchmark::DoNotOptimize(seen);
  state.counters["stat_ratio"] = implied / file;
}
BENCHMARK(BM_VirtualStatImpliedDirectory)->Unit(benchmark::kMillisecond);

}  // namespace
