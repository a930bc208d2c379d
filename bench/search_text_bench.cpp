// search_text over a 10 MB generated text against a bare PCRE2 loop over the same lines (JIT,
// one match-data block), for a literal and a regular expression. Each run times both and reports
// `ratio` = search_text time / bare loop time. The difference is the line splitting, the context
// bookkeeping and the hit records.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "quorvantis/environment/search.hpp"

namespace {

using namespace quorvantis::environment;

const std::string& text() {
  static const std::string value = [] {
    std::mt19937 random(11);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "error", "warn", "info", "value", "x", "42"};
    std::string out;
    out.reserve(10'500'000);
    while (out.size() < 10'000'000) {
      const int n = 3 + static_cast<int>(random() % 12);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += words[random() % 10];
      }
      out += '\n';
    }
    return out;
  }();
  return value;
}

std::size_t bare_loop(pcre2_code* code, pcre2_match_data* data, const std::string& s) {
  std::size_t hits = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    const int rc = pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(s.data() + pos), end - pos, 0, 0, data, nullptr);
    if (rc >= 0) ++hits;
    pos = end + 1;
  }
  return hits;
}

void run(benchmark::State& state, const char* pattern) {
  const auto& s = text();
  auto regex = search::compile_line_regex(pattern).value();
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  double ours = 0;
  double bare = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    std::vector<FileGrepMatch> matches;
    auto t0 = std::chrono::steady_clock::now();
    search::search_text("f", s, regex, 0, 0, 0, matches);
    auto t1 = std::chrono::steady_clock::now();
    hits = bare_loop(code, data, s);
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    if (matches.size() != hits) state.SkipWithError("hit counts differ");
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  state.counters["ratio"] = ours / bare;
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchText_Literal(benchmark::State& state) { run(state, "error"); }
void BM_SearchText_Regex(benchmark::State& state) { run(state, "warn\\s+\\d+|gam+a\\b"); }
BENCHMARK(BM_SearchText_Literal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchText_Regex)->Unit(benchmark::kMillisecond);

}  // namespace
