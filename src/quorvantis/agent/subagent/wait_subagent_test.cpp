#include "quorvantis/agent/subagent/wait_subagent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/subagent/background_delivery.hpp"
#include "quorvantis/agent/subagent/subagent_testing.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/async/timer_source.hpp"

namespace quorvantis::agent::subagent::registry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::test_support::eventually;
using supervisor::BackgroundSubagentExecutionStatus;
using supervisor::BackgroundSubagentSupervisor;
using supervisor::testing::DurableSupervisorFixture;

base::Timestamp at(std::chrono::nanoseconds since_epoch) { return base::Timestamp(since_epoch); }

context::AgentContext main_context() {
  context::AgentContext parent(core::AgentId("main"));
  parent.subscribe_messages();
  return parent;
}

struct WaitBench {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(at(1767225600s));
  std::shared_ptr<async::ManualTimerSource> timers = std::make_shared<async::ManualTimerSource>(clock);
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor;
  context::AgentContextHandle parent{main_context()};

  explicit WaitBench(std::shared_ptr<BackgroundSubagentSupervisor> given = nullptr) : supervisor(std::move(given)) {
    if (supervisor) return;
    supervisor::BackgroundSubagentSupervisorOptions options;
    options.clock = clock;
    options.timers = timers;
    supervisor = BackgroundSubagentSupervisor::with_options({}, std::move(options));
  }

  void accept(const std::string& attempt, const std::string& agent_id = "agent_1") const {
    auto accepted = supervisor->accept({core::SubagentAttemptId(attempt), agent_id, "researcher", "look it up",
                                        std::nullopt, std::nullopt, std::nullopt, false});
    ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  }

  void finish(const std::string& attempt, std::optional<std::string> result = "found it",
              std::optional<std::string> error = std::nullopt,
              BackgroundSubagentExecutionStatus status = BackgroundSubagentExecutionStatus::completed) const {
    ASSERT_TRUE(supervisor->record_terminal(core::SubagentAttemptId(attempt), status, result, error).has_value());
  }

  async::JoinHandle<tools::ToolOutcome> start(base::Json arguments, context::AgentContext context) const {
    tools::ToolContext call;
    call.dependencies.insert(context::AgentContextHandle(std::move(context)));
    return start_call(std::move(call), std::move(arguments));
  }
  async::JoinHandle<tools::ToolOutcome> start(base::Json arguments) const {
    tools::ToolContext call;
    call.dependencies.insert(parent);
    return start_call(std::move(call), std::move(arguments));
  }

  async::JoinHandle<tools::ToolOutcome> start_call(tools::ToolContext call, base::Json arguments) const {
    auto tool = wait_subagent_tool(wait_subagent_handler(supervisor));
    return async::spawn([tool, call = std::move(call), arguments = std::move(arguments)]() mutable {
      return tool->call(std::move(call), std::move(arguments));
    });
  }

  // The value of a call that ends without time passing.
  base::Json wait(base::Json arguments) const {
    auto outcome = async::block_on(start(std::move(arguments)).join());
    EXPECT_TRUE(outcome.has_value() && outcome->has_value());
    return (*outcome)->value;
  }

  // Starts a call and lets it set its deadline.
  async::JoinHandle<tools::ToolOutcome> start_waiting(base::Json arguments) const {
    auto waiting = start(std::move(arguments));
    EXPECT_TRUE(eventually([&] { return timers->live_timers() == 1; }));
    return waiting;
  }

  static base::Json value_of(async::JoinHandle<tools::ToolOutcome>& waiting) {
    EXPECT_TRUE(eventually([&] { return waiting.is_finished(); }));
    auto outcome = async::block_on(waiting.join());
    EXPECT_TRUE(outcome.has_value() && outcome->has_value());
    return (*outcome)->value;
  }

  std::vector<context::BusMessage> parent_messages() const { return parent.snapshot().message_bus.peek("main"); }
};

TEST(WaitSubagent, TimeoutIsClampedAndNonFiniteWaitsLongest) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::chrono::nanoseconds>> cases{
      {-5.0, 0s}, {0.0, 0s}, {2.5, 2500ms}, {300.0, 300s}, {1000.0, 300s}, {inf, 300s}, {-inf, 300s}, {std::nan(""), 300s}};
  for (const auto& [given, expected] : cases) EXPECT_EQ(effective_wait_timeout(given), expected) << given;
}

TEST(WaitSubagent, ZeroOrNegativeTimeoutLooksOnce) {
  WaitBench bench;
  bench.accept("att_run");
  bench.accept("att_done", "agent_2");
  bench.finish("att_done");
  for (const double timeout : {0.0, -5.0}) {
    const auto running = bench.wait({{"attempt_id", "att_run"}, {"timeout_seconds", timeout}});
    EXPECT_EQ(running, (base::Json{{"status", "running"},
                                   {"attempt_id", "att_run"},
                                   {"agent_id", "agent_1"},
                                   {"timed_out", true},
                                   {"message", "Subagent is still running."}}));
  }
  const auto done = bench.wait({{"attempt_id", "att_done"}, {"timeout_seconds", 0}});
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result"], "found it");
  EXPECT_FALSE(bench.supervisor->is_waiting(core::SubagentAttemptId("att_run")));
}

TEST(WaitSubagent, DefaultTimeoutIsThirtySecondsAndLargeOnesAreCut) {
  WaitBench bench;
  bench.accept("att_run");
  for (const auto& [arguments, limit] :
       std::vector<std::pair<base::Json, std::chrono::seconds>>{{{{"attempt_id", "att_run"}}, 30s},
                                                                {{{"attempt_id", "att_run"}, {"timeout_seconds", 1000}}, 300s}}) {
    auto waiting = bench.start_waiting(arguments);
    EXPECT_TRUE(bench.supervisor->is_waiting(core::SubagentAttemptId("att_run")));
    bench.timers->advance(limit - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiting.is_finished()) << limit.count();
    bench.timers->advance(1ms);
    EXPECT_EQ(WaitBench::value_of(waiting)["status"], "running");
    EXPECT_FALSE(bench.supervisor->is_waiting(core::SubagentAttemptId("att_run")));
  }
}

TEST(WaitSubagent, ReturnsWhenTheAttemptFinishesNotAtTheDeadline) {
  WaitBench bench;
  bench.accept("att_1");
  const auto started = bench.timers->now();
  auto waiting = bench.start_waiting({{"attempt_id", "att_1"}, {"timeout_seconds", 10}});
  bench.timers->advance(2s);
  bench.finish("att_1");
  const auto value = WaitBench::value_of(waiting);
  EXPECT_EQ(bench.timers->now() - started, 2s);
  EXPECT_EQ(value["status"], "completed");
  EXPECT_EQ(value["delivery_status"], "undelivered");
  EXPECT_EQ(bench.supervisor->task_result(core::SubagentAttemptId("att_1"))->delivery_status,
            supervisor::BackgroundSubagentDeliveryStatus::delivered);
}

TEST(WaitSubagent, WaitForAllReportsEachAttempt) {
  struct Case {
    std::string name;
    std::vector<std::string> finished;
    std::string status;
    bool timed_out;
  };
  for (const auto& [name, finished, status, timed_out] :
       std::vector<Case>{{"completed", {"att_a", "att_b"}, "completed", false},
                         {"running", {}, "running", true},
                         {"partial", {"att_a"}, "partial", true}}) {
    WaitBench bench;
    bench.accept("att_b", "agent_b");
    bench.accept("att_a", "agent_a");
    for (const auto& attempt : finished) bench.finish(attempt);
    const auto value = bench.wait({{"timeout_seconds", 0}});
    EXPECT_EQ(value["status"], status) << name;
    EXPECT_EQ(value["timed_out"], timed_out) << name;
    ASSERT_EQ(value["results"].size(), 2u) << name;
    EXPECT_EQ(value["results"][0]["attempt_id"], "att_a") << name;
    EXPECT_EQ(value["results"][1]["attempt_id"], "att_b") << name;
    for (const auto& entry : value["results"]) {
      const bool done = std::ranges::find(finished, entry["attempt_id"].get<std::string>()) != finished.end();
      EXPECT_EQ(entry["status"], done ? "completed" : "running") << name;
    }
  }

  WaitBench empty;
  EXPECT_EQ(empty.wait({{"timeout_seconds", 5}}),
            (base::Json{{"status", "empty"}, {"timed_out", false}, {"results", base::Json::array()}}));
}

TEST(WaitSubagent, WaitForAllEndsWhenTheLastAttemptFinishes) {
  WaitBench bench;
  bench.accept("att_a", "agent_a");
  bench.accept("att_b", "agent_b");
  auto waiting = bench.start_waiting({{"timeout_seconds", 60}});
  EXPECT_TRUE(bench.supervisor->is_waiting(core::SubagentAttemptId("att_a")));
  bench.finish("att_b");
  bench.timers->advance(3s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  bench.finish("att_a");
  const auto value = WaitBench::value_of(waiting);
  EXPECT_EQ(value["status"], "completed");
  EXPECT_EQ(value["timed_out"], false);
  EXPECT_FALSE(bench.supervisor->is_waiting(core::SubagentAttemptId("att_a")));
  EXPECT_FALSE(bench.supervisor->is_waiting(core::SubagentAttemptId("att_b")));
}

TEST(WaitSubagent, ShapesMatchTheGolden) {
  WaitBench bench;
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> finished{
      {"att_1_whole", 0ns}, {"att_2_millis", 120ms}, {"att_3_micros", 123450us}, {"att_4_nanos", 123456789ns}};
  for (const auto& [attempt, fraction] : finished) {
    bench.clock->set(at(1767225600s + fraction));
    bench.accept(attempt, "agent_" + attempt);
  }
  bench.accept("att_5_running", "agent_running");
  bench.accept("att_6_claimed", "agent_claimed");
  for (const auto& [attempt, fraction] : finished) {
    bench.clock->set(at(1767225605s + fraction));
    if (attempt == "att_2_millis") {
      bench.finish(attempt, std::nullopt, "model failed", BackgroundSubagentExecutionStatus::failed);
    } else {
      bench.finish(attempt);
    }
  }
  bench.finish("att_6_claimed");
  ASSERT_TRUE(bench.supervisor
                  ->claim_delivery(core::SubagentAttemptId("att_6_claimed"),
                                   {"bus:other", std::nullopt, bench.clock->now() + 60s})
                  .has_value());

  base::Json shapes;
  shapes["single_not_found"] = bench.wait({{"attempt_id", "att_0_unknown"}, {"timeout_seconds", 0}});
  shapes["single_failed"] = bench.wait({{"attempt_id", "att_2_millis"}, {"timeout_seconds", 0}});
  shapes["all"] = bench.wait({{"attempt_id", nullptr}, {"timeout_seconds", 0}});
  const auto text = shapes.dump(2) + "\n";
  EXPECT_EQ(text, test_support::subagent_golden("wait_subagent_shapes.json")) << text;
}

TEST(WaitSubagent, ConsumptionLosesToAnotherOwner) {
  WaitBench bench;
  bench.accept("att_claimed");
  bench.finish("att_claimed");
  ASSERT_TRUE(bench.supervisor
                  ->claim_delivery(core::SubagentAttemptId("att_claimed"),
                                   {"bus:other", std::nullopt, bench.clock->now() + 60s})
                  .has_value());
  EXPECT_EQ(bench.wait({{"attempt_id", "att_claimed"}, {"timeout_seconds", 0}})["status"], "claimed");
  // Once the other claim's deadline has passed, the wait takes the result.
  bench.clock->advance(61s);
  EXPECT_EQ(bench.wait({{"attempt_id", "att_claimed"}, {"timeout_seconds", 0}})["status"], "completed");

  DurableSupervisorFixture durable;
  WaitBench stored(durable.supervisor);
  durable.accept("att_stored");
  ASSERT_TRUE(durable.supervisor
                  ->record_terminal(core::SubagentAttemptId("att_stored"), BackgroundSubagentExecutionStatus::completed,
                                    "found it", std::nullopt)
                  .has_value());
  // The parent context has no run id: nothing is claimed, in the store or in memory.
  EXPECT_EQ(stored.wait({{"attempt_id", "att_stored"}, {"timeout_seconds", 0}})["status"], "unavailable");
  EXPECT_EQ(durable.supervisor->task_result(core::SubagentAttemptId("att_stored"))->delivery_status,
            supervisor::BackgroundSubagentDeliveryStatus::undelivered);
}

TEST(WaitSubagent, ConsumedResultLeavesTheBusAndCanBeWaitedOnAgain) {
  WaitBench bench;
  bench.accept("att_1");
  bench.finish("att_1");
  const auto kept = *bench.supervisor->task_result(core::SubagentAttemptId("att_1"));
  // A copy of the result already on the parent's bus is hidden once the wait owns the result.
  bench.parent.update([&](context::AgentContext& parent) {
    parent.send_message(BackgroundSubagentSupervisor::terminal_result_message(kept, "main"));
  });
  const auto first = bench.wait({{"attempt_id", "att_1"}, {"timeout_seconds", 0}});
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["delivery_status"], "undelivered");
  EXPECT_TRUE(bench.parent_messages().empty());
  const auto again = bench.wait({{"attempt_id", "att_1"}, {"timeout_seconds", 0}});
  EXPECT_EQ(again["status"], "completed");
  EXPECT_EQ(again["delivery_status"], "delivered");
}

TEST(WaitSubagent, ResultTheBusDeliveredStaysOnTheBus) {
  WaitBench bench;
  bench.accept("att_1");
  bench.finish("att_1");
  const auto kept = *bench.supervisor->task_result(core::SubagentAttemptId("att_1"));
  deliver_background_result(*bench.supervisor, kept.attempt_id, kept);
  auto context = bench.parent.snapshot();
  async::block_on(BackgroundSubagentCapability(bench.supervisor).drain_into_context(context));
  bench.parent.replace(std::move(context));
  ASSERT_EQ(bench.parent_messages().size(), 1u);

  const auto single = bench.wait({{"attempt_id", "att_1"}, {"timeout_seconds", 0}});
  EXPECT_EQ(single["status"], "delivered");
  const auto all = bench.wait({{"timeout_seconds", 0}});
  EXPECT_EQ(all["status"], "completed");
  EXPECT_EQ(all["results"][0]["status"], "delivered");
  // The bus owns the result: its message still reaches the parent.
  const auto messages = bench.parent_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "background-subagent-result:att_1");
}

TEST(WaitSubagent, AttemptAbandonedWhileWaitedOnIsNotFound) {
  WaitBench bench;
  bench.accept("att_a", "agent_a");
  bench.accept("att_gone", "agent_gone");
  auto single = bench.start_waiting({{"attempt_id", "att_gone"}, {"timeout_seconds", 10}});
  bench.supervisor->abandon_after_owner_loss(core::SubagentAttemptId("att_gone"));
  EXPECT_EQ(WaitBench::value_of(single), (base::Json{{"status", "not_found"},
                                                     {"attempt_id", "att_gone"},
                                                     {"timed_out", false},
                                                     {"known_attempt_ids", {"att_a"}}}));

  bench.accept("att_b", "agent_b");
  auto all = bench.start_waiting({{"timeout_seconds", 10}});
  bench.finish("att_a");
  bench.supervisor->abandon_after_owner_loss(core::SubagentAttemptId("att_b"));
  const auto value = WaitBench::value_of(all);
  EXPECT_EQ(value["status"], "completed");
  EXPECT_EQ(value["timed_out"], false);
  EXPECT_EQ(value["results"][0]["status"], "completed");
  EXPECT_EQ(value["results"][1]["status"], "not_found");
  EXPECT_EQ(value["results"][1]["known_attempt_ids"], (base::Json{"att_a"}));
}

TEST(WaitSubagent, OnlyTheMainAgentMayWait) {
  WaitBench bench;
  bench.accept("att_1");
  context::AgentContext worker(core::AgentId("worker"));
  context::AgentContext child_run = main_context();
  child_run.parent_run_id = core::RunId("run_parent");
  context::AgentContext marked = main_context();
  marked.metadata["parent_agent_id"] = "main";
  for (auto& context : {worker, child_run, marked}) {
    auto outcome = async::block_on(bench.start({{"attempt_id", "att_1"}}, context).join());
    ASSERT_TRUE(outcome.has_value() && !outcome->has_value());
    EXPECT_EQ(outcome->error(), tools::ToolError::user_error("wait_subagent", "wait_subagent is only available to the main agent"));
  }
  auto missing = async::block_on(bench.start_call(tools::ToolContext(), {{"attempt_id", "att_1"}}).join());
  ASSERT_TRUE(missing.has_value() && !missing->has_value());
  EXPECT_EQ(missing->error(), tools::ToolError::user_error("wait_subagent", "missing AgentContextHandle dependency"));
  EXPECT_FALSE(bench.supervisor->is_waiting(core::SubagentAttemptId("att_1")));
}

}  // namespace
}  // namespace quorvantis::agent::subagent::registry
