// Reading text through `view`, in one run: a 50 MiB file of relaxed limits paged with its defaults
// (5000 lines, 20000 characters a line, a page of 250000), as a multiple of one
// `base::utf8_scalar_count` over the same text; and the relaxed-path check with 200 registered
// patterns (the matching one last) as a multiple of the same check with that pattern alone, beside
// the same 200 patterns compiled afresh for each path (what the cache saves).
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/view.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace {

namespace bundles = quorvantis::bundles;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string fifty_mib_text() {
  std::string text;
  text.reserve(50u * 1024 * 1024);
  const std::string line = "the quick brown fox jumps over the lazy dog \xc3\xa9\xe2\x82\xac 0123456789 abcdefghij\n";
  while (text.size() + line.size() <= 50u * 1024 * 1024) text += line;
  return text;
}

void BM_RelaxedPageVsScalarCount(benchmark::State& state) {
  const std::string text = fifty_mib_text();
  const quorvantis::context::ToolConfig config;
  Clock::duration page_time{}, count_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto selection = bundles::select_text_lines("skills/big/SKILL.md", text, text.size(), std::nullopt,
                                                config.view_relaxed_line_limit, config.view_relaxed_max_line_length,
                                                config.view_relaxed_max_content_chars);
    benchmark::DoNotOptimize(selection);
    const auto t1 = Clock::now();
    auto count = quorvantis::base::utf8_scalar_count(text);
    benchmark::DoNotOptimize(count);
    count_time += Clock::now() - t1;
    page_time += t1 - t0;
  }
  state.counters["x_scalar_count"] = seconds(page_time) / seconds(count_time);
}
BENCHMARK(BM_RelaxedPageVsScalarCount)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RelaxedCheck200Patterns(benchmark::State& state) {
  const auto provider = quorvantis::environment::VirtualEnvironmentProvider::create();
  const std::string path = "skills/skill-199/SKILL.md";
  quorvantis::context::ToolConfig many;
  std::vector<std::string> patterns;
  for (int i = 0; i < 200; ++i) patterns.push_back("skills/skill-" + std::to_string(i) + "/**");
  many.register_view_relaxed_text_patterns("skills", patterns);
  quorvantis::context::ToolConfig one;
  one.register_view_relaxed_text_patterns("skills", {patterns.back()});

  constexpr int kCalls = 200;
  Clock::duration many_time{}, one_time{}, uncached_time{};
  for (auto _ : state) {
    auto t = Clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(bundles::uses_relaxed_text_limits(provider, path, many));
    many_time += Clock::now() - t;
    t = Clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(bundles::uses_relaxed_text_limits(provider, path, one));
    one_time += Clock::now() - t;
    t = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      bool matched = false;
      for (const auto& pattern : patterns) {
        for (const auto& candidate : provider.path_match_candidates(path)) {
          matched = matched || quorvantis::environment::path::matches_path_pattern(candidate, pattern).value();
        }
      }
      benchmark::DoNotOptimize(matched);
    }
    uncached_time += Clock::now() - t;
  }
  state.counters["x_one_pattern"] = seconds(many_time) / seconds(one_time);
  state.counters["uncached_x_one_pattern"] = seconds(uncached_time) / seconds(one_time);
  state.counters["us_per_check_200"] = seconds(many_time) * 1e6 / (kCalls * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RelaxedCheck200Patterns)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
