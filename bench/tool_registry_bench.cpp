// `execute_call` of a trivial native tool against calling the tool directly, both awaited in the
// same coroutine on one thread, so the ratio is the registry's own overhead: metadata, lookup,
// argument value, hook walks, the attempt context, the cancellation race and the return. All are
// timed in one task on a worker of the shared runtime.
// - "ratio": `execute_call` as any caller awaits it: each attempt races the tool against the token
//   in a spawned coroutine of its own.
// - "ratio_bound": the same call as the run loop makes it, in a task whose cancellation slot is
//   bound to the token (async/call_cancellation.hpp): the tool is awaited inline.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/tools/registry.hpp"

namespace {

using namespace quorvantis;
using namespace quorvantis::tools;
using Clock = std::chrono::steady_clock;

class EchoTool final : public Tool {
 public:
  std::string name() const override { return "echo"; }
  std::optional<std::string> description() const override { return "Echo the arguments."; }
  base::Json parameters_schema() const override { return {{"type", "object"}}; }
  base::JsonObject metadata() const override { return {}; }
  asio::awaitable<ToolOutcome> call(ToolContext, base::Json arguments) const override {
    co_return ToolResult(std::move(arguments));
  }
};

void BM_ExecuteCallVsDirectCall(benchmark::State& state) {
  ToolRegistry registry;
  registry.insert(std::make_shared<EchoTool>());
  const ToolPtr tool = registry.get("echo");
  model::ToolCallPart call;
  call.id = "call_1";
  call.name = "echo";
  call.arguments = model::ToolArguments::parsed({{"path", "src/main.cpp"}, {"limit", 20}});
  const ToolContext context("run_1", "conv_1", 1);
  constexpr int kBatch = 64;

  Clock::duration direct{};
  Clock::duration executed{};
  Clock::duration bound_run{};
  auto bound = ToolRegistry::call_cancellation(context);
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto start = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto outcome = co_await tool->call(context, call.arguments.execution_value());
        benchmark::DoNotOptimize(outcome);
      }
      auto middle = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto part = co_await registry.execute_call(context, call);
        benchmark::DoNotOptimize(part);
      }
      auto after = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        ToolContext copy = context;
        auto outcome = co_await registry.run_call(copy, call, bound.get());
        auto part = ToolRegistry::call_return(call, std::move(outcome));
        benchmark::DoNotOptimize(part);
      }
      auto end = Clock::now();
      direct += middle - start;
      executed += after - middle;
      bound_run += end - after;
    }
  };
  // On a worker of the shared runtime, as the run loop's call tasks run.
  auto task = async::spawn(async::shared_runtime().executor(), body, bound);
  (void)async::block_on(task.join());
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const auto ns = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / calls; };
  state.counters["direct_ns"] = ns(direct);
  state.counters["execute_call_ns"] = ns(executed);
  state.counters["bound_call_ns"] = ns(bound_run);
  state.counters["ratio"] = ns(executed) / ns(direct);
  state.counters["ratio_bound"] = ns(bound_run) / ns(direct);
}
BENCHMARK(BM_ExecuteCallVsDirectCall);

}  // namespace
