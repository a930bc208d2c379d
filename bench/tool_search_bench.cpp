// Tool search over a large hidden catalogue, as ratios to one serialisation of the same catalogue
// (every tool definition written as JSON once), measured in the same run:
// - a search: the index is reused while the catalogue is unchanged, so a search scores the
//   entries' prepared texts and nothing is rebuilt;
// - one turn's preparation: the toolset's tools (search tool plus one loaded-tool wrapper per
//   hidden tool), the registry built from them and the definitions with their availability, where
//   every wrapper answers availability from the context's loaded names without copying them.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/tools/tool_search.hpp"

namespace {

using namespace quorvantis;
using namespace quorvantis::tools;
using Clock = std::chrono::steady_clock;

constexpr int kTools = 5000;

class CatalogueTool final : public Tool {
 public:
  explicit CatalogueTool(int i)
      : name_("tool_" + std::to_string(i)),
        description_("Operate on resource kind " + std::to_string(i % 97) + " with careful validation."),
        schema_({{"type", "object"},
                 {"properties",
                  {{"path", {{"type", "string"}, {"description", "Path of the resource."}}},
                   {"limit", {{"type", "integer"}, {"minimum", 0}}}}},
                 {"required", {"path"}}}) {}
  std::string name() const override { return name_; }
  std::optional<std::string> description() const override { return description_; }
  base::Json parameters_schema() const override { return schema_; }
  base::JsonObject metadata() const override { return {}; }
  asio::awaitable<ToolOutcome> call(ToolContext, base::Json arguments) const override {
    co_return ToolResult(std::move(arguments));
  }

 private:
  std::string name_;
  std::string description_;
  base::Json schema_;
};

std::vector<ToolsetPtr> catalogue() {
  std::vector<ToolsetPtr> toolsets;
  for (int set = 0; set < 10; ++set) {
    auto toolset = StaticToolset("set_" + std::to_string(set)).with_id("ns_" + std::to_string(set));
    for (int i = set * (kTools / 10); i < (set + 1) * (kTools / 10); ++i) {
      toolset = std::move(toolset).with_tool(std::make_shared<CatalogueTool>(i));
    }
    toolsets.push_back(std::make_shared<StaticToolset>(std::move(toolset)));
  }
  return toolsets;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ToolSearchVsSerialisation(benchmark::State& state) {
  const auto toolsets = catalogue();
  const auto toolset = std::make_shared<ToolSearchToolset>(toolsets);
  context::AgentContext agent;
  agent.tool_state.tool_search_loaded_tools = {"tool_7", "tool_4000"};
  ToolContext context("run_1", "conv_1", 0);
  const auto search_tool = toolset->get_tools().front();  // also builds the index once

  Clock::duration serialise{}, search{}, prepare{};
  for (auto _ : state) {
    auto start = Clock::now();
    std::size_t bytes = 0;
    for (const auto& set : toolsets) {
      for (const auto& tool : set->get_tools()) bytes += base::to_json_text(tool->definition()).size();
    }
    benchmark::DoNotOptimize(bytes);
    auto searched = Clock::now();
    auto outcome = async::run_local(search_tool->call(context, base::Json{{"query", "resource kind 42 path"}}));
    benchmark::DoNotOptimize(outcome);
    auto prepared = Clock::now();
    ToolRegistry registry;
    registry.insert_toolset(*toolset);
    auto [definitions, report] = registry.definitions_and_availability_for_context(agent);
    benchmark::DoNotOptimize(definitions);
    auto end = Clock::now();
    serialise += searched - start;
    search += prepared - searched;
    prepare += end - prepared;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["serialise_ms"] = seconds(serialise) * 1e3 / n;
  state.counters["search_ms"] = seconds(search) * 1e3 / n;
  state.counters["prepare_ms"] = seconds(prepare) * 1e3 / n;
  state.counters["search_ratio"] = seconds(search) / seconds(serialise);
  state.counters["prepare_ratio"] = seconds(prepare) / seconds(serialise);
}
BENCHMARK(BM_ToolSearchVsSerialisation)->Unit(benchmark::kMillisecond);

}  // namespace
