// One blocking delegation against running the same child directly, with parents of growing
// histories. The child answers in one turn from a model that replies at once; the delegation is the
// whole tool call (snapshot of the caller's context, child context derived, child run, absorption,
// events, write-back). Both sides are timed on the runtime in the same iteration.
// - BM_BlockingDelegation/<messages>: "ratio" is the delegation's time over the direct run's on a
//   fresh context. A delegation shares the parent's history instead of copying it, so the ratio
//   must not grow with the history.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "quorvantis/agent/subagent/delegation.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/model/test_models.hpp"

namespace {

using namespace quorvantis;
namespace asio = boost::asio;
namespace subagent = agent::subagent;

std::shared_ptr<const runtime::Agent> one_turn_child() {
  auto model = model::FunctionModel::from_blocking(
      [](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
         model::FunctionModelInfo) -> model::ModelResult<model::ModelResponse> {
        return model::ModelResponse::text("found it");
      });
  return std::make_shared<const runtime::Agent>(std::make_shared<model::FunctionModel>(std::move(model)));
}

context::AgentContext parent_with_history(std::int64_t messages) {
  context::AgentContext parent;
  model::MessageList history;
  history.reserve(static_cast<std::size_t>(messages));
  for (std::int64_t i = 0; i < messages; ++i) {
    if (i % 2 == 0) {
      model::ModelRequest request;
      model::UserPromptPart prompt;
      prompt.content.emplace_back(model::TextContent{"question " + std::to_string(i)});
      request.parts.emplace_back(std::move(prompt));
      history.emplace_back(std::move(request));
    } else {
      history.emplace_back(model::ModelResponse::text("answer " + std::to_string(i)));
    }
  }
  parent.message_history = model::MessageHistory(std::move(history));
  return parent;
}

double elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timings {
  double delegated = 0;
  double direct = 0;
  bool ok = true;
};

asio::awaitable<Timings> delegate_then_run_directly(const tools::ToolPtr& tool, const runtime::Agent& child,
                                                    const context::AgentContext& parent) {
  Timings timings;
  context::AgentContextHandle handle(parent);
  tools::ToolContext call;
  call.dependencies.insert(handle);
  base::Json arguments{{"subagent_name", "researcher"}, {"prompt", "look it up"}};
  auto start = std::chrono::steady_clock::now();
  auto delegated = co_await tool->call(std::move(call), std::move(arguments));
  timings.delegated = elapsed_since(start);
  timings.ok = delegated.has_value();

  auto fresh = child.new_context();
  runtime::StreamRecords records;
  start = std::chrono::steady_clock::now();
  auto direct = co_await runtime::run_with_context_and_stream_events(child, runtime::AgentInput::text("look it up"),
                                                                     fresh, records);
  timings.direct = elapsed_since(start);
  timings.ok = timings.ok && direct.has_value();
  co_return timings;
}

void BM_BlockingDelegation(benchmark::State& bench) {
  const auto child = one_turn_child();
  subagent::SubagentRegistry subagents;
  subagents.subagents.emplace_back("researcher", child);
  const auto tool = subagent::registry::blocking_delegate_tool(
      "delegate", true,
      subagent::registry::blocking_delegate_handler(
          std::make_shared<const subagent::SubagentRegistry>(std::move(subagents)), "delegate"));
  const auto parent = parent_with_history(bench.range(0));

  double delegated = 0;
  double direct = 0;
  for (auto _ : bench) {
    const auto timings = async::block_on(delegate_then_run_directly(tool, *child, parent));
    if (!timings.ok) bench.SkipWithError("delegation failed");
    delegated += timings.delegated;
    direct += timings.direct;
  }
  bench.counters["ratio"] = delegated / direct;
  bench.counters["us_per_delegation"] = delegated / static_cast<double>(bench.iterations()) * 1e6;
}

BENCHMARK(BM_BlockingDelegation)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
