// Whole runs of the run loop on the scripted model, against what they cannot avoid. A run is timed
// on the runtime, after its script, agent and context were made on the same worker.
// - BM_OneStepRun: a run whose only turn answers with text: the fixed part of a turn. "ratio" is
//   the run's time over serialising its request body once; "us_per_turn" the run's time;
//   "allocs_per_turn" the heap blocks the run asked for (operator new, on every thread).
// - BM_TwentyStepRun: 20 steps, each calling two trivial native tools, then a final text. The
//   "ratio" counter is the run's time over serialising each step's request body once;
//   "allocs_per_step" the run's heap blocks per step.
// - BM_ConcurrentRuns: 1,000 such runs started at once on the shared runtime. "ratio" is the CPU
//   time per run concurrent over a single run's CPU time, the single run's being the mean of
//   several, measured just before; CPU time leaves the host's other load out.
// - BM_ParallelCalls: one step calling 100 trivial tools in parallel (calls to one tool would run one
//   after another). "ratio" is the engine's time per call over calling a tool directly.
// - BM_ManyCallsOneResponse: one response calling one trivial tool 10,000 times (so one call after
//   another) against one calling it 100 times (the mean of several), each run followed by its final
//   text. "ratio" is the larger run's time over the smaller's (100 when a call costs the same however many came before);
//   "ratio_per_call" the same per call (1 when linear); "us_per_call" the larger run's per call.
// - BM_ManyParallelCalls: the same over 2,000 and 100 calls of as many different tools, which run
//   in parallel. The counters are read the same way (a linear run's "ratio" is 20).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <future>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace {

// Every heap block the process asks for through operator new, counted.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace quorvantis;
namespace asio = boost::asio;
using runtime::test_support::ScriptedAttempt;
using runtime::test_support::ScriptedStreamModel;

constexpr int kSteps = 20;
constexpr int kConcurrentRuns = 1000;
constexpr int kParallelCalls = 100;
constexpr int kSingleRuns = 10;

double seconds_of(auto&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A tool that answers its arguments at once, declared safe to run beside others.
std::shared_ptr<tools::test_support::FakeTool> trivial_tool(std::string name) {
  auto tool = tools::test_support::fake_tool(std::move(name));
  tools::ToolDependencyRequirements strict;
  strict.profile = tools::ToolDependencyProfile::strict;
  tool->metadata_ = {{"quorvantis_tool_dependencies", strict.to_metadata_value()}};
  return tool;
}

std::string tool_name(int index) { return "tool_" + std::to_string(index); }

// Each step calls the tools 0 to calls_per_step - 1, once each.
std::vector<ScriptedAttempt> script(int steps, int calls_per_step) {
  std::vector<ScriptedAttempt> attempts;
  for (int step = 0; step < steps; ++step) {
    model::ModelResponse response;
    for (int call = 0; call < calls_per_step; ++call) {
      response.parts.emplace_back(tools::test_support::call_of(
          "call_" + std::to_string(step) + "_" + std::to_string(call), tool_name(call),
          base::Json{{"query", "item " + std::to_string(call)}, {"limit", 10}}));
    }
    attempts.push_back(ScriptedAttempt::respond(std::move(response)));
  }
  attempts.push_back(ScriptedAttempt::text("finished"));
  return attempts;
}

runtime::Agent agent_over(std::shared_ptr<ScriptedStreamModel> model, int tools) {
  runtime::Agent agent(std::move(model));
  for (int i = 0; i < tools; ++i) agent.tools.insert(trivial_tool(tool_name(i)));
  return agent;
}

// What a run starts from: the scripted model stands for the provider's answers, the agent and its
// context for the application's setup. The model keeps what it was sent only when asked for it.
struct Fixture {
  std::shared_ptr<ScriptedStreamModel> model;
  runtime::Agent agent;
  runtime::AgentContext context;

  Fixture(int steps, int calls_per_step, int tools, bool keep = false)
      : model(std::make_shared<ScriptedStreamModel>(script(steps, calls_per_step), keep)),
        agent(agent_over(model, tools)),
        context(agent.new_context()) {}
};

// One streamed run of the fixture; false when it did not complete.
asio::awaitable<bool> one_run(Fixture& fixture) {
  runtime::StreamRecords records;
  runtime::AgentInput input = runtime::AgentInput::text("work through the list");
  auto result = co_await runtime::run_with_context_and_stream_events(fixture.agent, std::move(input), fixture.context,
                                                                     records);
  co_return result.has_value();
}

// A fixture made on the worker that runs it, and its run.
asio::awaitable<bool> fixture_and_run(int steps, int calls_per_step, int tools) {
  Fixture fixture(steps, calls_per_step, tools);
  const bool completed = co_await one_run(fixture);
  co_return completed;
}

// What one run cost the engine: its seconds (negative when it did not complete) and heap blocks.
struct RunCost {
  double seconds = 0;
  std::uint64_t allocations = 0;
};

// One run on the runtime, measured there: its fixture is made first on the same worker, and the
// hand-over from the calling thread is left out.
asio::awaitable<RunCost> timed_run(int steps, int calls_per_step, int tools) {
  Fixture fixture(steps, calls_per_step, tools);
  const std::uint64_t allocated = allocations.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  const bool completed = co_await one_run(fixture);
  const auto end = std::chrono::steady_clock::now();
  co_return RunCost{completed ? std::chrono::duration<double>(end - start).count() : -1.0,
                    allocations.load(std::memory_order_relaxed) - allocated};
}

// The engine's cost of one run.
RunCost engine_cost(int steps, int calls_per_step, int tools, benchmark::State& bench) {
  const RunCost cost = async::block_on(timed_run(steps, calls_per_step, tools));
  if (cost.seconds < 0) bench.SkipWithError("run failed");
  return cost;
}

// The engine's seconds for one run.
double engine_seconds(int steps, int calls_per_step, int tools, benchmark::State& bench) {
  return engine_cost(steps, calls_per_step, tools, bench).seconds;
}

// The CPU seconds the whole process spent in `body`, on every thread.
double cpu_seconds_of(auto&& body) {
  const auto now = [] {
    timespec at{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
  };
  const double start = now();
  body();
  return now() - start;
}

void concurrent_runs();

void BM_OneStepRun(benchmark::State& bench) {
  Fixture recorded(0, 0, 0, true);
  if (!async::block_on(one_run(recorded))) bench.SkipWithError("run failed");
  const auto requests = recorded.model->requests();
  double run_seconds = 0;
  double serialise_seconds = 0;
  std::uint64_t run_allocations = 0;
  for (auto _ : bench) {
    const RunCost cost = engine_cost(0, 0, 0, bench);
    run_seconds += cost.seconds;
    run_allocations += cost.allocations;
    serialise_seconds += seconds_of([&] {
      for (const auto& request : requests) benchmark::DoNotOptimize(base::to_json_text(request));
    });
  }
  bench.counters["ratio"] = run_seconds / serialise_seconds;
  bench.counters["us_per_turn"] = run_seconds / bench.iterations() * 1e6;
  bench.counters["allocs_per_turn"] = static_cast<double>(run_allocations) / bench.iterations();
}

void BM_TwentyStepRun(benchmark::State& bench) {
  // What the steps had to send at the least: each request body written once. The script is the same
  // in every run, and so are the requests.
  Fixture recorded(kSteps, 2, 2, true);
  if (!async::block_on(one_run(recorded))) bench.SkipWithError("run failed");
  const auto requests = recorded.model->requests();
  double run_seconds = 0;
  double serialise_seconds = 0;
  std::uint64_t run_allocations = 0;
  for (auto _ : bench) {
    const RunCost cost = engine_cost(kSteps, 2, 2, bench);
    run_seconds += cost.seconds;
    run_allocations += cost.allocations;
    serialise_seconds += seconds_of([&] {
      for (const auto& request : requests) benchmark::DoNotOptimize(base::to_json_text(request));
    });
  }
  bench.counters["ratio"] = run_seconds / serialise_seconds;
  bench.counters["us_per_step"] = run_seconds / bench.iterations() / kSteps * 1e6;
  bench.counters["allocs_per_step"] = static_cast<double>(run_allocations) / bench.iterations() / kSteps;
}

void BM_ConcurrentRuns(benchmark::State& bench) {
  double single = 0;
  double concurrent = 0;
  for (auto _ : bench) {
    // One run alone varies a lot on a shared machine: the mean of several is the measure. Both
    // sides make each run's fixture within the run, as the concurrent runs cannot leave it out.
    for (int i = 0; i < kSingleRuns; ++i) {
      single += cpu_seconds_of([&] { async::block_on(fixture_and_run(kSteps, 2, 2)); }) / kSingleRuns;
    }
    concurrent += cpu_seconds_of(concurrent_runs);
  }
  bench.counters["ratio"] = concurrent / kConcurrentRuns / single;
}

// The seconds of the same calls made straight on the tool, one after the other, timed on the runtime.
asio::awaitable<double> direct_calls(std::shared_ptr<const tools::Tool> tool) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kParallelCalls; ++i) {
    tools::ToolContext context("run", "conv", 0);
    base::Json arguments{{"query", "item"}};
    auto called = co_await tool->call(std::move(context), std::move(arguments));
    benchmark::DoNotOptimize(called);
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// All runs at once on the shared runtime, started from outside it as an application would.
void concurrent_runs() {
  std::vector<std::future<bool>> runs;
  runs.reserve(kConcurrentRuns);
  for (int i = 0; i < kConcurrentRuns; ++i) {
    runs.push_back(asio::co_spawn(asio::make_strand(async::shared_runtime().executor()),
                                  fixture_and_run(kSteps, 2, 2), asio::use_future));
  }
  for (auto& run : runs) benchmark::DoNotOptimize(run.get());
}

void BM_ParallelCalls(benchmark::State& bench) {
  double with_calls = 0;
  double one_call = 0;
  double direct = 0;
  const auto tool = trivial_tool(tool_name(0));
  for (auto _ : bench) {
    with_calls += engine_seconds(1, kParallelCalls, kParallelCalls, bench);
    one_call += engine_seconds(1, 1, kParallelCalls, bench);
    direct += async::block_on(direct_calls(tool));
  }
  // The step's other work (its two model turns over the same 100 tools) is taken out with a run of
  // the same shape that makes one call: what is left is the cost of the other 99.
  const double per_call = (with_calls - one_call) / (kParallelCalls - 1);
  bench.counters["ratio"] = per_call / (direct / kParallelCalls);
  bench.counters["us_per_call"] = per_call / bench.iterations() * 1e6;
}

// The seconds of one run whose first response makes `calls` calls: of one tool, or of `calls` tools.
double many_calls_seconds(int calls, bool distinct_tools, benchmark::State& bench) {
  std::vector<ScriptedAttempt> attempts;
  model::ModelResponse response;
  for (int call = 0; call < calls; ++call) {
    response.parts.emplace_back(tools::test_support::call_of(
        "call_" + std::to_string(call), tool_name(distinct_tools ? call : 0),
        base::Json{{"query", "item " + std::to_string(call)}, {"limit", 10}}));
  }
  attempts.push_back(ScriptedAttempt::respond(std::move(response)));
  attempts.push_back(ScriptedAttempt::text("finished"));
  const double seconds = async::block_on([&]() -> asio::awaitable<double> {
    auto model = std::make_shared<ScriptedStreamModel>(std::move(attempts), false);
    runtime::Agent agent = agent_over(model, distinct_tools ? calls : 1);
    runtime::AgentContext context = agent.new_context();
    runtime::StreamRecords records;
    const auto start = std::chrono::steady_clock::now();
    auto result = co_await runtime::run_with_context_and_stream_events(
        agent, runtime::AgentInput::text("work through the list"), context, records);
    co_return result ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1.0;
  }());
  if (seconds < 0) bench.SkipWithError("run failed");
  return seconds;
}

void many_calls(benchmark::State& bench, int calls, int base_calls, bool distinct_tools) {
  double large = 0;
  double small = 0;
  many_calls_seconds(base_calls, distinct_tools, bench);  // the runtime's first run
  for (auto _ : bench) {
    large += many_calls_seconds(calls, distinct_tools, bench);
    // A small run alone varies a lot on a shared machine: the mean of several is the measure.
    for (int i = 0; i < kSingleRuns; ++i) small += many_calls_seconds(base_calls, distinct_tools, bench) / kSingleRuns;
  }
  bench.counters["ratio"] = large / small;
  bench.counters["ratio_per_call"] = (large / calls) / (small / base_calls);
  bench.counters["us_per_call"] = large / bench.iterations() / calls * 1e6;
}

void BM_ManyCallsOneResponse(benchmark::State& bench) { many_calls(bench, 10000, 100, false); }
void BM_ManyParallelCalls(benchmark::State& bench) { many_calls(bench, 2000, 100, true); }

BENCHMARK(BM_OneStepRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwentyStepRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentRuns)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ParallelCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyCallsOneResponse)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ManyParallelCalls)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
