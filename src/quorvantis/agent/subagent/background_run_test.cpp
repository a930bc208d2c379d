#include "quorvantis/agent/subagent/background_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/model/test_models.hpp"

namespace quorvantis::agent::subagent::registry {
namespace {

using namespace std::chrono_literals;
using agent::test_support::eventually;
using supervisor::BackgroundSubagentExecutionStatus;
using supervisor::BackgroundSubagentState;
using supervisor::BackgroundSubagentSupervisor;
using supervisor::testing::DurableSupervisorFixture;
using Status = BackgroundSubagentExecutionStatus;

constexpr std::string_view kChildAgent = "researcher-bg-0a1b2c3d";

// What the child's model does: it starts, holds until released, then answers or fails. Its frame
// marks when it is destroyed, answered or dropped.
struct ChildScript {
  async::Event release;
  bool fail = false;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

struct EndMark {
  std::shared_ptr<ChildScript> script;
  ~EndMark() { ++script->ended; }
};

std::shared_ptr<const SubagentRegistry> researcher(std::shared_ptr<ChildScript> script) {
  auto model = std::make_shared<model::FunctionModel>(
      [script](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
               model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        EndMark mark{script};
        ++script->started;
        co_await script->release.wait();
        if (script->fail) co_return std::unexpected(model::ModelError::response_parsing("the child could not answer"));
        co_return model::ModelResponse::text(std::string("child answer"));
      });
  SubagentRegistry subagents;
  subagents.subagents.push_back(SubagentConfig("researcher", std::make_shared<const runtime::Agent>(model)));
  return std::make_shared<const SubagentRegistry>(std::move(subagents));
}

struct RunBench {
  std::shared_ptr<ChildScript> script = std::make_shared<ChildScript>();
  std::shared_ptr<const SubagentRegistry> registry = researcher(script);
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(storage::testing::at(1000));
  std::shared_ptr<async::ManualTimerSource> timers = std::make_shared<async::ManualTimerSource>(clock);
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor;
  core::SubagentAttemptId attempt{"subattempt_run"};

  explicit RunBench(std::shared_ptr<BackgroundSubagentSupervisor> given = nullptr) : supervisor(std::move(given)) {
    if (supervisor) return;
    supervisor::BackgroundSubagentSupervisorOptions options;
    options.clock = clock;
    options.timers = timers;
    supervisor = BackgroundSubagentSupervisor::with_options({}, std::move(options));
    EXPECT_TRUE(supervisor->accept({attempt, std::string(kChildAgent), "researcher", "look it up", std::nullopt,
                                    std::nullopt, std::nullopt, false}));
  }

  async::JoinHandle<void> start() {
    context::AgentContext parent;
    parent.run_id = core::RunId("run_parent");
    return async::spawn(run_background_delegate(tools::ToolContext(),
                                                DelegateArgs{"researcher", "look it up", std::string(kChildAgent),
                                                             std::nullopt},
                                                attempt, std::string(kChildAgent), registry, supervisor,
                                                context::AgentContextHandle(std::move(parent))));
  }

  std::optional<supervisor::BackgroundSubagentTaskResult> finish(async::JoinHandle<void>& run) {
    EXPECT_TRUE(async::block_on(run.join()).has_value());
    return supervisor->task_result(attempt);
  }

  void cancel() { ASSERT_TRUE(supervisor->request_cancellation_with_reason(attempt, "c1", std::nullopt)); }

  bool delta_pending() {
    return supervisor->with_state(
        [&](BackgroundSubagentState& state) { return state.pending_context_deltas.contains(attempt); });
  }
  std::size_t queued_for_main() {
    return supervisor->with_state([](BackgroundSubagentState& state) {
      return static_cast<std::size_t>(std::ranges::count_if(
          state.pending_messages, [](const auto& pending) { return pending.message.target == "main"; }));
    });
  }
};

TEST(BackgroundRun, AChildThatCompletesOrFails) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "fails" : "completes");
    RunBench bench;
    bench.script->fail = fail;
    bench.script->release.set();
    auto run = bench.start();
    const auto kept = bench.finish(run);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, fail ? Status::failed : Status::completed);
    if (fail) {
      ASSERT_TRUE(kept->error.has_value());
      EXPECT_NE(kept->error->find("the child could not answer"), std::string::npos) << *kept->error;
      EXPECT_FALSE(kept->child_run_id.has_value());
    } else {
      EXPECT_EQ(kept->result, "child answer");
      EXPECT_TRUE(kept->child_run_id.has_value());
    }
    EXPECT_TRUE(bench.delta_pending()) << "the child's changes wait for the parent's next drain";
    EXPECT_EQ(bench.queued_for_main(), 1u);
  }
}

TEST(BackgroundRun, CancellationWithinTheGraceKeepsTheChildsOwnOutcome) {
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "an error" : "a result");
    RunBench bench;
    bench.script->fail = fail;
    auto run = bench.start();
    ASSERT_TRUE(eventually([&] { return bench.script->started.load() == 1; }));
    bench.cancel();
    ASSERT_TRUE(eventually([&] { return bench.timers->live_timers() == 1; })) << "the grace period began";
    bench.timers->advance(4s);
    bench.script->release.set();
    const auto kept = bench.finish(run);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, fail ? Status::cancelled : Status::completed);
    EXPECT_NE(kept->error, std::string(kCancellationDeadlineError));
  }
}

TEST(BackgroundRun, AChildThatIgnoresCancellationIsDroppedAtTheDeadline) {
  RunBench bench;
  auto run = bench.start();
  ASSERT_TRUE(eventually([&] { return bench.script->started.load() == 1; }));
  bench.cancel();
  ASSERT_TRUE(eventually([&] { return bench.timers->live_timers() == 1; }));
  bench.timers->advance(5s - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(run.is_finished()) << "the grace is five seconds";
  bench.timers->advance(1ms);
  const auto kept = bench.finish(run);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, Status::cancelled);
  EXPECT_EQ(kept->error, "background subagent task aborted after cancellation deadline");
  EXPECT_FALSE(kept->child_run_id.has_value());
  EXPECT_FALSE(bench.delta_pending());
  EXPECT_TRUE(eventually([&] { return bench.script->ended.load() == 1; })) << "the child was dropped";
}

TEST(BackgroundRun, AnAttemptGoneBeforeTheStartNeverRunsItsChild) {
  RunBench bench;
  bench.supervisor->abandon_after_owner_loss(bench.attempt);
  auto run = bench.start();
  EXPECT_FALSE(bench.finish(run).has_value());
  EXPECT_EQ(bench.script->started.load(), 0);
  EXPECT_EQ(bench.queued_for_main(), 0u);

  // Gone between the start and the child: the inner routine finds no control.
  auto lost = async::block_on(run_background_delegate_inner(
      tools::ToolContext(), DelegateArgs{"researcher", "look it up", std::nullopt, std::nullopt}, bench.attempt,
      std::string(kChildAgent), bench.registry, bench.supervisor, context::AgentContextHandle(context::AgentContext())));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().display(), "capability error: background attempt control was lost");
  EXPECT_EQ(bench.script->started.load(), 0);
}

TEST(BackgroundRun, DurableRunRecordsItsStepsAndCommitsTheResult) {
  DurableSupervisorFixture fixture;
  fixture.accept("subattempt_run", std::string(kChildAgent));
  RunBench bench(fixture.supervisor);
  auto run = bench.start();
  ASSERT_TRUE(eventually([&] { return bench.script->started.load() == 1; }));
  EXPECT_EQ(fixture.load("subattempt_run").execution_status, session::DurableBackgroundSubagentExecutionStatus::running);
  EXPECT_EQ(std::ranges::count(fixture.store->operations(), "update_background_subagent_execution"), 2)
      << "starting, then running";
  bench.script->release.set();
  const auto kept = bench.finish(run);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->child_run_id.has_value());
  const auto record = fixture.load("subattempt_run");
  EXPECT_EQ(record.execution_status, session::DurableBackgroundSubagentExecutionStatus::completed);
  EXPECT_EQ(record.child_run_id, kept->child_run_id->str());
}

TEST(BackgroundRun, DurableHeartbeatsKeepTheirPeriodAndALostLeaseEndsTheRun) {
  DurableSupervisorFixture fixture;
  fixture.accept("subattempt_run", std::string(kChildAgent));
  RunBench bench(fixture.supervisor);
  auto run = bench.start();
  ASSERT_TRUE(eventually([&] { return bench.script->started.load() == 1; }));
  const auto heartbeats = [&] {
    return static_cast<std::size_t>(std::ranges::count(fixture.store->operations(), "heartbeat_background_subagent"));
  };
  // The run has taken in the answer to heartbeat `count` once the store shows it (a renewal now, or
  // the look at the record after a refusal) and a moment has passed.
  const auto settled = [&](std::size_t count, bool renewed) {
    return eventually([&] {
      const auto operations = fixture.store->operations();
      if (heartbeats() != count) return false;
      if (!renewed) return operations.back() == "load_background_subagent";
      return fixture.load("subattempt_run").owner_lease.heartbeat_at == fixture.clock->now();
    });
  };
  const auto expect_heartbeat_after = [&](std::chrono::milliseconds step, std::size_t count, bool renewed) {
    fixture.timers->advance(step - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(heartbeats(), count - 1) << "early at " << step.count() << " ms";
    fixture.timers->advance(1ms);
    ASSERT_TRUE(settled(count, renewed)) << "none after " << step.count() << " ms";
    std::this_thread::sleep_for(20ms);
  };
  ASSERT_TRUE(eventually([&] { return fixture.timers->live_timers() >= 1; }));
  expect_heartbeat_after(10s, 1, true);
  // Refused once: the record still shows this owner, so the lease is only uncertain and the next
  // heartbeat comes a quarter second later.
  fixture.store->fail("heartbeat_background_subagent", 2, session::SessionStoreError::record_conflict("stale"));
  expect_heartbeat_after(10s, 2, false);
  expect_heartbeat_after(250ms, 3, true);

  // Late by 35 s: one heartbeat, not three, and it finds the lease expired.
  fixture.timers->advance(35s);
  ASSERT_TRUE(eventually([&] { return run.is_finished(); }));
  EXPECT_EQ(heartbeats(), 4u);
  EXPECT_FALSE(bench.finish(run).has_value()) << "no terminal result";
  EXPECT_EQ(fixture.load("subattempt_run").execution_status, session::DurableBackgroundSubagentExecutionStatus::running);
  EXPECT_EQ(bench.queued_for_main(), 0u) << "nothing delivered";
  EXPECT_TRUE(fixture.supervisor->known_task_ids().empty());
  EXPECT_TRUE(eventually([&] { return bench.script->ended.load() == 1; })) << "the child was dropped";
}

}  // namespace
}  // namespace quorvantis::agent::subagent::registry
