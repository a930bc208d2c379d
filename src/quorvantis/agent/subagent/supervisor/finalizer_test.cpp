#include "quorvantis/agent/subagent/supervisor/finalizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/event.hpp"

namespace quorvantis::agent::subagent::supervisor {
namespace {

namespace asio = boost::asio;
using agent::test_support::eventually;

const core::SubagentAttemptId kFinalizedAttempt("subattempt_f");

std::shared_ptr<BackgroundSubagentSupervisor> with_active_attempt() {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  EXPECT_TRUE(supervisor->accept({kFinalizedAttempt, "worker", "researcher", "p", std::nullopt, std::nullopt, std::nullopt,
                                  false}));
  return supervisor;
}

bool registered(BackgroundSubagentSupervisor& supervisor) {
  return supervisor.with_state([](BackgroundSubagentState& state) { return state.finalizers.contains(kFinalizedAttempt); });
}

// A run that marks when it starts and ends, and holds until `release` is set.
asio::awaitable<void> held_run(std::shared_ptr<std::atomic<int>> steps, async::Event release) {
  ++*steps;
  co_await release.wait();
  ++*steps;
}

asio::awaitable<void> marking_run(std::shared_ptr<std::atomic<bool>> started) {
  started->store(true);
  co_return;
}

asio::awaitable<void> throwing_run() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::logic_error("broken invariant");
}

TEST(BackgroundFinalizer, OneFinalizerPerAttempt) {
  auto supervisor = with_active_attempt();
  auto steps = std::make_shared<std::atomic<int>>(0);
  async::Event release;
  ASSERT_TRUE(spawn_finalizer(supervisor, kFinalizedAttempt, held_run(steps, release)));
  ASSERT_TRUE(eventually([&] { return steps->load() == 1; }));

  auto second = std::make_shared<std::atomic<bool>>(false);
  auto refused = spawn_finalizer(supervisor, kFinalizedAttempt, marking_run(second));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "subagent conversation already has an active attempt");
  EXPECT_EQ(spawn_finalizer(supervisor, core::SubagentAttemptId("subattempt_none"), marking_run(second)).error().display(),
            "background subagent attempt not found");
  supervisor->with_state([](BackgroundSubagentState& state) { state.shutting_down = true; });
  EXPECT_EQ(spawn_finalizer(supervisor, kFinalizedAttempt, marking_run(second)).error().display(),
            "background subagent supervisor is shutting down");

  release.set();
  ASSERT_TRUE(eventually([&] { return !registered(*supervisor); })) << "the guard ends the registration";
  EXPECT_EQ(steps->load(), 2);
  EXPECT_FALSE(second->load()) << "a refused run never starts";
}

TEST(BackgroundFinalizer, ARunThatThrowsIsRecordedAsFailed) {
  auto supervisor = with_active_attempt();
  ASSERT_TRUE(spawn_finalizer(supervisor, kFinalizedAttempt, throwing_run()));
  ASSERT_TRUE(eventually([&] { return !registered(*supervisor) && supervisor->task_result(kFinalizedAttempt).has_value(); }));
  const auto kept = *supervisor->task_result(kFinalizedAttempt);
  EXPECT_EQ(kept.status, BackgroundSubagentExecutionStatus::failed);
  EXPECT_EQ(kept.error, "background subagent finalizer panicked");
  EXPECT_EQ(kept.failure_category, "execution_error");
  const auto pending = supervisor->with_state([](BackgroundSubagentState& state) { return state.pending_messages; });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.front().message.target, "main");
  EXPECT_EQ(pending.front().message.id, "background-subagent-result:subattempt_f");
}

TEST(BackgroundFinalizer, TheSupervisorMayGoWhileARunGoesOn) {
  auto supervisor = with_active_attempt();
  auto steps = std::make_shared<std::atomic<int>>(0);
  async::Event release;
  ASSERT_TRUE(spawn_finalizer(supervisor, kFinalizedAttempt, held_run(steps, release)));
  ASSERT_TRUE(eventually([&] { return steps->load() == 1; }));
  std::weak_ptr<BackgroundSubagentSupervisor> watched = supervisor;
  supervisor.reset();
  EXPECT_TRUE(watched.expired()) << "the finalizer holds the supervisor weakly";
  release.set();
  EXPECT_TRUE(eventually([&] { return steps->load() == 2; })) << "the run goes on to its end";
}

TEST(BackgroundFinalizer, WithoutItsStartSignalTheRunNeverStarts) {
  auto supervisor = with_active_attempt();
  supervisor->with_state([](BackgroundSubagentState& state) { state.finalizers.emplace(kFinalizedAttempt, async::AbortHandle()); });
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = async::oneshot<FinalizerStart>();
  { auto gone = std::move(sender); }
  async::block_on(run_finalizer(FinalizerCompletionGuard(kFinalizedAttempt, supervisor), std::move(receiver), supervisor,
                                kFinalizedAttempt, marking_run(started)));
  EXPECT_FALSE(started->load());
  EXPECT_FALSE(registered(*supervisor)) << "the guard still ends the registration";
  EXPECT_FALSE(supervisor->task_result(kFinalizedAttempt).has_value());
}

}  // namespace
}  // namespace quorvantis::agent::subagent::supervisor
