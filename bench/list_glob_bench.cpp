// `ls` of a directory of 10^5 entries and `glob` with 10^5 matches, both unlimited, at the default
// byte budget on the in-memory provider: the tool call (listing, skill scan, guard, preview and
// scratch write) against the bare provider call, timed in the same run: `ratio`, and
// `answer_bytes` the size of the answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/list_glob.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace {

using namespace quorvantis;
using Clock = std::chrono::steady_clock;

constexpr int kListGlobBenchEntries = 100000;

std::shared_ptr<environment::VirtualEnvironmentProvider> list_glob_bench_provider() {
  auto provider = environment::VirtualEnvironmentProvider::create();
  for (int i = 0; i < kListGlobBenchEntries; ++i) {
    provider = std::move(provider).with_file(fmt::format("d/file-{:06}.txt", i), "x");
  }
  return std::make_shared<environment::VirtualEnvironmentProvider>(std::move(provider));
}

tools::ToolContext list_glob_bench_context(const std::shared_ptr<environment::VirtualEnvironmentProvider>& provider) {
  context::AgentContext context;
  bundles::attach_environment(context, provider);
  tools::ToolContext tool_context;
  tool_context.dependencies =
      context::strict_tool_dependency_store(context, {std::string(bundles::kEnvironmentCapability)}, false);
  return tool_context;
}

template <class Bare>
void run_list_glob_bench(benchmark::State& state, const tools::ToolPtr& tool, const base::Json& arguments, Bare bare) {
  static const auto provider = list_glob_bench_provider();
  double ours = 0, baseline = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = async::block_on(tool->call(list_glob_bench_context(provider), arguments));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(async::block_on(bare(*provider)));
    auto t2 = Clock::now();
    if (!answer) state.SkipWithError(answer.error().display().c_str());
    else bytes = bundles::tool_output_bytes(answer->value);
    ours += std::chrono::duration<double>(t1 - t0).count();
    baseline += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / baseline;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_LsTool(benchmark::State& state) {
  run_list_glob_bench(state, bundles::ls_tool(), {{"path", "d"}, {"max_entries", -1}},
                      [](environment::VirtualEnvironmentProvider& provider) {
                        return provider.list_with_options("d", environment::FileListOptions{});
                      });
}
BENCHMARK(BM_LsTool)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GlobTool(benchmark::State& state) {
  run_list_glob_bench(state, bundles::glob_tool(), {{"pattern", "**/*.txt"}, {"max_results", -1}},
                      [](environment::VirtualEnvironmentProvider& provider) {
                        return provider.glob(".", "**/*.txt", environment::FileGlobOptions{});
                      });
}
BENCHMARK(BM_GlobTool)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
