// Output budgets against one compact dump of the same full value, measured in one run: the grep
// preview over 10^5 matches, the even shrinking of two 1 MiB text fields and the shell result guard
// over two 1 MiB streams, at the default limits.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/bundles/shell_output.hpp"
#include "quorvantis/context/config.hpp"

namespace {

using quorvantis::base::Json;
namespace bundles = quorvantis::bundles;
using Clock = std::chrono::steady_clock;

std::vector<Json> simplified_matches(std::size_t count) {
  std::vector<Json> matches;
  matches.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    matches.push_back(bundles::simplify_grep_match(
        Json{{"path", "src/module" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".cpp"},
             {"line_number", i % 5000},
             {"matching_line", "    auto value = compute(" + std::to_string(i) + "); // \xc3\xa9t\xc3\xa9"}},
        300));
  }
  return matches;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `budgeted` and one dump of `full` in turn each iteration; reports their time ratio.
template <class Budgeted>
void ratio_to_dump(benchmark::State& state, const Json& full, Budgeted budgeted) {
  Clock::duration measured{}, dump{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = budgeted();
    benchmark::DoNotOptimize(result);
    const auto t1 = Clock::now();
    auto text = quorvantis::base::dump_json(full);
    benchmark::DoNotOptimize(text);
    const auto t2 = Clock::now();
    measured += t1 - t0;
    dump += t2 - t1;
  }
  state.counters["ratio"] = seconds(measured) / seconds(dump);
}

void BM_GrepPreviewToDumpRatio(benchmark::State& state) {
  const auto matches = simplified_matches(100000);
  const Json full{{"matches", Json::array_t(matches.begin(), matches.end())}, {"root", "src"}, {"pattern", "compute"}};
  const std::size_t limit = quorvantis::context::ToolConfig{}.filesystem_output_truncate_limit;
  ratio_to_dump(state, full, [&] {
    return bundles::build_grep_preview("src", "compute", matches, std::nullopt, "/scratch/grep.json", 123456, limit);
  });
}
BENCHMARK(BM_GrepPreviewToDumpRatio)->Unit(benchmark::kMillisecond);

void BM_FitTextFieldsToDumpRatio(benchmark::State& state) {
  const Json full{{"stdout", std::string(1 << 20, 'o')}, {"stderr", std::string(1 << 20, 'e')}, {"status", 1}};
  constexpr std::array<std::string_view, 2> fields{"stdout", "stderr"};
  const std::size_t limit = quorvantis::context::ToolConfig{}.shell_output_truncate_limit;
  ratio_to_dump(state, full, [&] {
    return bundles::fit_text_fields_to_limit_with(full, fields, limit, "\n...[truncated]...\n",
                                                  bundles::truncate_text_ends_to_budget);
  });
}
BENCHMARK(BM_FitTextFieldsToDumpRatio)->Unit(benchmark::kMillisecond);

// Without a provider, so the figure is the guard's own work and not a scratch write.
void BM_ShellResultGuardToDumpRatio(benchmark::State& state) {
  const Json full{{"command", "make test"},     {"return_code", 1},
                  {"stdout", std::string(1 << 20, 'o')}, {"stderr", std::string(1 << 20, 'e')},
                  {"timeout_seconds", 180},     {"environment", Json::object()}};
  const quorvantis::tools::ToolContext tool_context;
  ratio_to_dump(state, full, [&] {
    return quorvantis::async::run_local(bundles::guard_shell_result(nullptr, tool_context, "shell-exec", full));
  });
}
BENCHMARK(BM_ShellResultGuardToDumpRatio)->Unit(benchmark::kMillisecond);

}  // namespace
