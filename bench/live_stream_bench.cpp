// A scripted streaming run as a live stream (its own task, the live observer and the control drain,
// 256 records dropping the newest, joined when done) against the same run collecting its records
// without one, over conversations of 10, 1,000 and 10,000 earlier messages.
// - BM_LiveStreamPerRecord/<history>: "ratio" is the live run's time per stream record over the
//   plain run's; the aim is that it does not grow with the history. "us_per_record" is the live
//   run's time per record. "observed_ratio" is the same for the plain run with a stream observer
//   that does nothing: what any observer costs the run loop, live stream or not, so that the two
//   ratios tell the live stream's own share from the run loop's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace {

using namespace quorvantis;
namespace asio = boost::asio;
using runtime::test_support::ScriptedAttempt;
using runtime::test_support::ScriptedStreamModel;

constexpr int kToolSteps = 5;

std::vector<ScriptedAttempt> script() {
  std::vector<ScriptedAttempt> attempts;
  for (int step = 0; step < kToolSteps; ++step) {
    attempts.push_back(ScriptedAttempt::respond(runtime::test_support::calling(
        {tools::test_support::call_of("call_" + std::to_string(step), "lookup", base::Json{{"item", step}})})));
  }
  attempts.push_back(ScriptedAttempt::text("finished"));
  return attempts;
}

// Questions and answers, owned by the list (no other holder makes the run copy it).
model::MessageHistory earlier_conversation(int messages) {
  std::vector<model::ModelMessage> history;
  history.reserve(static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i) {
    if (i % 2 == 0) {
      model::UserPromptPart prompt;
      prompt.content.emplace_back(model::TextContent{"question " + std::to_string(i)});
      model::ModelRequest request;
      request.parts.emplace_back(std::move(prompt));
      history.emplace_back(std::move(request));
    } else {
      history.emplace_back(model::ModelResponse::text("answer " + std::to_string(i)));
    }
  }
  return model::MessageHistory(std::move(history));
}

class IdleObserver final : public runtime::AgentCapability {
 public:
  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec("idle"); }
  runtime::CapabilityTask<void> on_stream_event_with_context(runtime::AgentRunState&, runtime::AgentContext&,
                                                             const stream::AgentStreamRecord&) const override {
    co_return runtime::CapabilityResult<void>{};
  }
};

struct Fixture {
  runtime::Agent agent;
  runtime::AgentContext context;

  Fixture(int history, bool observed)
      : agent(std::make_shared<ScriptedStreamModel>(script(), false)), context(agent.new_context()) {
    agent.tools.insert(tools::test_support::fake_tool("lookup"));
    if (observed) agent = std::move(agent).with_stream_observer(std::make_shared<IdleObserver>());
    context.message_history = earlier_conversation(history);
  }
};

struct Timing {
  double seconds = 0;
  std::size_t records = 0;
};

template <class F>
double seconds_since(F start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

asio::awaitable<Timing> plain_run(int history, bool observed) {
  Fixture fixture(history, observed);
  runtime::StreamRecords records;
  const auto start = std::chrono::steady_clock::now();
  auto result = co_await runtime::run_with_context_and_stream_events(fixture.agent, runtime::AgentInput::text("go"),
                                                                     fixture.context, records);
  const double seconds = seconds_since(start);
  co_return result ? Timing{seconds, records.size()} : Timing{};
}

asio::awaitable<Timing> live_run(int history) {
  Fixture fixture(history, false);
  const auto start = std::chrono::steady_clock::now();
  auto handle = agent::spawn_live_run(std::move(fixture.agent), std::move(fixture.context),
                                      runtime::AgentInput::text("go"));
  auto joined = co_await handle.task.join();
  const double seconds = seconds_since(start);
  if (!joined || !*joined) co_return Timing{};
  co_return Timing{seconds, (*joined)->stream_result.records.size()};
}

void BM_LiveStreamPerRecord(benchmark::State& bench) {
  const int history = static_cast<int>(bench.range(0));
  Timing plain;
  Timing observed;
  Timing live;
  const auto add = [](Timing& total, const Timing& one) {
    total.seconds += one.seconds;
    total.records += one.records;
    return one.records > 0;
  };
  for (auto _ : bench) {
    if (!add(plain, async::block_on(plain_run(history, false))) ||
        !add(observed, async::block_on(plain_run(history, true))) || !add(live, async::block_on(live_run(history)))) {
      bench.SkipWithError("run failed");
      return;
    }
  }
  const auto per_record = [](const Timing& total) { return total.seconds / static_cast<double>(total.records); };
  const double live_per_record = per_record(live);
  bench.counters["ratio"] = live_per_record / per_record(plain);
  bench.counters["observed_ratio"] = per_record(observed) / per_record(plain);
  bench.counters["us_per_record"] = live_per_record * 1e6;
  bench.counters["records"] = static_cast<double>(live.records) / static_cast<double>(bench.iterations());
}

BENCHMARK(BM_LiveStreamPerRecord)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
