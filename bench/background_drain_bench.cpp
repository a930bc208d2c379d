// Draining finished background results into the parent's run: 128 queued results claimed, posted
// on the parent's bus and acknowledged by `drain_into_context`, measured in one run as a ratio to
// posting the same 128 messages on a bus directly, so the claims and acknowledgements show as what
// they cost beside the posting itself.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorvantis/agent/subagent/background_delivery.hpp"
#include "quorvantis/async/block_on.hpp"

namespace {

namespace qv = quorvantis;
namespace supervisor = qv::agent::subagent::supervisor;

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kResults = 128;

void BM_DrainAgainstDirectPosts(benchmark::State& state) {
  Clock::duration drained{}, posted{};
  for (auto _ : state) {
    state.PauseTiming();
    supervisor::BackgroundSubagentLimits limits;
    limits.max_active_attempts = kResults;
    limits.max_retained_results = kResults;
    auto owner = supervisor::BackgroundSubagentSupervisor::with_limits(limits);
    std::vector<qv::context::BusMessage> messages;
    for (int n = 0; n < kResults; ++n) {
      const qv::core::SubagentAttemptId attempt("subattempt_" + std::to_string(n));
      (void)owner->accept({attempt, "agent_" + std::to_string(n), "researcher", "p", std::nullopt, std::nullopt,
                           std::nullopt, false});
      auto kept = owner->record_terminal(attempt, supervisor::BackgroundSubagentExecutionStatus::completed,
                                         std::string(200, 'r'), std::nullopt);
      qv::agent::subagent::registry::deliver_background_result(*owner, attempt, *kept);
      messages.push_back(supervisor::BackgroundSubagentSupervisor::terminal_result_message(*kept, "main"));
    }
    qv::agent::subagent::BackgroundSubagentCapability capability(owner);
    qv::context::AgentContext drained_parent;
    drained_parent.run_id = qv::core::RunId("run_parent");
    qv::context::AgentContext posted_parent = drained_parent;
    posted_parent.subscribe_messages();
    state.ResumeTiming();

    const auto t0 = Clock::now();
    qv::async::run_local(capability.drain_into_context(drained_parent));
    const auto t1 = Clock::now();
    for (auto& message : messages) posted_parent.send_message(std::move(message));
    const auto t2 = Clock::now();
    drained += t1 - t0;
    posted += t2 - t1;
    benchmark::DoNotOptimize(drained_parent.message_bus.messages.size());
    benchmark::DoNotOptimize(posted_parent.message_bus.messages.size());
  }
  state.counters["drain/post"] = seconds(drained) / seconds(posted);
}
BENCHMARK(BM_DrainAgainstDirectPosts)->Unit(benchmark::kMicrosecond);

}  // namespace
