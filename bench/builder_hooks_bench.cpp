// A tool call run through `execute_call` with and without the two hooks every built agent carries
// (host media, parent tools) in front of it, over a parent registry of 200 tools, both awaited in
// the same coroutine on one thread. The ratio is what the hooks add to each call: they insert two
// dependencies into the call's store, and the parent registry is shared, not copied.
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quorvantis/agent/capability_hooks.hpp"
#include "quorvantis/tools/registry.hpp"

namespace {

using namespace quorvantis;
using Clock = std::chrono::steady_clock;

class NamedEchoTool final : public tools::Tool {
 public:
  explicit NamedEchoTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::optional<std::string> description() const override { return "Echo the arguments."; }
  base::Json parameters_schema() const override { return {{"type", "object"}}; }
  base::JsonObject metadata() const override { return {}; }
  boost::asio::awaitable<tools::ToolOutcome> call(tools::ToolContext, base::Json arguments) const override {
    co_return tools::ToolResult(std::move(arguments));
  }

 private:
  std::string name_;
};

void BM_ToolCallWithBuilderHooks(benchmark::State& state) {
  auto parent = std::make_shared<tools::ToolRegistry>();
  for (int i = 0; i < 200; ++i) parent->insert(std::make_shared<NamedEchoTool>("tool_" + std::to_string(i)));
  const tools::ToolRegistry& registry = *parent;
  bundles::HostMediaCapabilities media;
  media.model_id = "model";
  media.image = true;
  const agent::HostMediaCapabilityHook host_media(media);
  const agent::ParentToolsCapabilityHook parent_tools(parent);
  context::AgentRunState run;
  context::AgentContext agent_context;
  model::ToolCallPart call;
  call.id = "call_1";
  call.name = "tool_7";
  call.arguments = model::ToolArguments::parsed({{"path", "src/main.cpp"}, {"limit", 20}});
  const tools::ToolContext base_context("run_1", "conv_1", 1);
  constexpr int kBatch = 64;

  Clock::duration plain{};
  Clock::duration hooked{};
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          auto start = Clock::now();
          for (int i = 0; i < kBatch; ++i) {
            auto part = co_await registry.execute_call(base_context, call);
            benchmark::DoNotOptimize(part);
          }
          auto middle = Clock::now();
          for (int i = 0; i < kBatch; ++i) {
            auto context = base_context;
            (void)co_await host_media.before_tool_execution_with_context(run, agent_context, context, call);
            (void)co_await parent_tools.before_tool_execution_with_context(run, agent_context, context, call);
            auto part = co_await registry.execute_call(std::move(context), call);
            benchmark::DoNotOptimize(part);
          }
          auto end = Clock::now();
          plain += middle - start;
          hooked += end - middle;
        }
      },
      boost::asio::detached);
  io.run();
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const auto ns = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / calls; };
  state.counters["plain_ns"] = ns(plain);
  state.counters["hooked_ns"] = ns(hooked);
  state.counters["ratio"] = ns(hooked) / ns(plain);
}
BENCHMARK(BM_ToolCallWithBuilderHooks);

}  // namespace
