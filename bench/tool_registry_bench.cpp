// `execute_call` of a trivial native tool against calling the tool directly, both awaited in the
// same coroutine on one thread, so the ratio is the registry's own overhead: metadata, lookup,
// argument value, hook walks, the attempt context copy, the cancellation race and the return.
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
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
          auto end = Clock::now();
          direct += middle - start;
          executed += end - middle;
        }
      },
      boost::asio::detached);
  io.run();
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const auto ns = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / calls; };
  state.counters["direct_ns"] = ns(direct);
  state.counters["execute_call_ns"] = ns(executed);
  state.counters["ratio"] = ns(executed) / ns(direct);
}
BENCHMARK(BM_ExecuteCallVsDirectCall);

}  // namespace
