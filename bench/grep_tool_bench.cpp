// `grep` over a provider double that answers 10^5 matches, at the default byte budget: the tool
// call (full answer, reduced answer, scratch write and preview) against one compact dump of the
// full answer, timed in the same run: `ratio`, and `answer_bytes` the size of the answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/grep.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace {

using namespace quorvantis;
using Clock = std::chrono::steady_clock;

class CannedGrepProvider : public environment::testing::ScriptedEnvironmentProvider {
 public:
  CannedGrepProvider() : ScriptedEnvironmentProvider("bench", Script{}) {
    for (int i = 0; i < 100000; ++i) {
      matches.push_back({fmt::format("src/module-{:03}/file-{:04}.rs", i % 500, i / 500), static_cast<std::uint64_t>(i % 900 + 3),
                         fmt::format("    let value_{} = compute(input, {});", i, i),
                         fmt::format("fn step() {{\n    let value_{} = compute(input, {});\n}}\n", i, i),
                         static_cast<std::uint64_t>(i % 900 + 2)});
    }
  }
  std::vector<environment::FileGrepMatch> matches;

  environment::EnvironmentTask<std::vector<environment::FileGrepMatch>> grep(
      std::string, std::string, environment::FileGrepOptions) override {
    co_return matches;
  }
};

void BM_GrepTool(benchmark::State& state) {
  static const auto provider = std::make_shared<CannedGrepProvider>();
  base::Json full = base::Json::object();
  full["root"] = ".";
  full["pattern"] = "compute";
  full["matches"] = base::Json::array();
  for (const auto& match : provider->matches) full["matches"].push_back(environment::to_json(match));
  const base::Json arguments{{"pattern", "compute"}, {"max_results", -1}};
  double ours = 0, dump = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    context::AgentContext context;
    bundles::attach_environment(context, provider);
    tools::ToolContext tool_context;
    tool_context.dependencies =
        context::strict_tool_dependency_store(context, {std::string(bundles::kEnvironmentCapability)}, false);
    auto t0 = Clock::now();
    auto answer = async::block_on(bundles::grep_tool()->call(std::move(tool_context), arguments));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(base::dump_json(full));
    auto t2 = Clock::now();
    if (!answer) state.SkipWithError(answer.error().display().c_str());
    else bytes = bundles::tool_output_bytes(answer->value);
    ours += std::chrono::duration<double>(t1 - t0).count();
    dump += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / dump;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GrepTool)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
