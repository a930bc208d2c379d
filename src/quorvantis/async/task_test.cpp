#include "quorvantis/async/task.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/join_set.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sets its flag when destroyed: shows that a task's frame was unwound.
struct Released {
  std::atomic<bool>* flag;
  ~Released() { *flag = true; }
};

TEST(Spawn, JoinReturnsTheValue) {
  auto result = block_on([]() -> asio::awaitable<TaskResult<int>> {
    auto handle = spawn([]() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      co_return 7;
    }());
    co_return co_await handle.join();
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
}

TEST(Spawn, AFailingTaskIsReportedWithItsMessage) {
  auto result = block_on([]() -> asio::awaitable<TaskResult<void>> {
    auto handle = spawn([]() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }());
    co_return co_await handle.join();
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), JoinError::Kind::failed);
  EXPECT_EQ(result.error().display(), "task failed: boom");
}

TEST(Spawn, AbortStopsTheTaskAtItsNextSuspensionPoint) {
  std::atomic<bool> released{false};
  std::atomic<bool> after_wait{false};
  Event started;
  auto result = block_on([&]() -> asio::awaitable<TaskResult<void>> {
    // Coroutine lambdas take what they use as parameters: captures would dangle once the
    // temporary lambda is gone.
    auto handle = spawn([](std::atomic<bool>& released, std::atomic<bool>& after_wait, Event started)
                            -> asio::awaitable<void> {
      Released guard{&released};
      started.set();
      co_await sleep_for(1h);
      after_wait = true;
    }(released, after_wait, started));
    co_await started.wait();
    handle.abort();
    handle.abort();  // twice is harmless
    co_return co_await handle.join();
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(result.error().display(), "task was cancelled");
  EXPECT_TRUE(released);
  EXPECT_FALSE(after_wait);
}

TEST(Spawn, AbortThroughAnAbortHandleAndAfterTheEndIsHarmless) {
  auto result = block_on([]() -> asio::awaitable<TaskResult<int>> {
    auto handle = spawn([]() -> asio::awaitable<int> { co_return 1; }());
    auto aborter = handle.abort_handle();
    auto value = co_await handle.join();
    aborter.abort();
    EXPECT_TRUE(aborter.is_finished());
    co_return value;
  }());
  EXPECT_EQ(result.value(), 1);
}

TEST(Spawn, DroppingTheHandleDetachesTheTask) {
  Event done;
  block_on([&]() -> asio::awaitable<void> {
    {
      auto handle = spawn([](Event done) -> asio::awaitable<void> {
        co_await sleep_for(5ms);
        done.set();
      }(done));
    }
    co_await done.wait();
  }());
  EXPECT_TRUE(done.is_set());
}

TEST(Spawn, AnOwnedLambdaKeepsItsCapturesUntilTheTaskEnds) {
  Event gate;
  auto handle = [&gate] {
    // The lambda and the string it captured leave this scope before the task reads them.
    std::string word = "captured";
    return spawn([word, gate]() -> asio::awaitable<std::string> {
      co_await gate.wait();
      co_return word + " and kept";
    });
  }();
  gate.set();
  auto result = block_on(handle.join());
  EXPECT_EQ(result.value(), "captured and kept");

  std::atomic<int> sum{0};
  block_on([&]() -> asio::awaitable<void> {
    JoinSet<void> set;
    for (int i = 1; i <= 3; ++i) {
      set.spawn([i, &sum]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        sum += i;
      });
    }
    while (co_await set.join_next()) {
    }
  }());
  EXPECT_EQ(sum.load(), 6);
}

TEST(Spawn, AnAbortOnDropHandleCancelsItsTaskWhenDropped) {
  std::atomic<bool> released{false};
  std::atomic<bool> after_wait{false};
  Event started;
  auto outcome = block_on([&]() -> asio::awaitable<TaskResult<void>> {
    auto task = spawn([&released, &after_wait, started]() -> asio::awaitable<void> {
      Released guard{&released};
      started.set();
      co_await sleep_for(1h);
      after_wait = true;
    });
    AbortHandle watch = task.abort_handle();
    {
      AbortOnDropHandle<void> owner(std::move(task));
      co_await started.wait();
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!watch.is_finished() && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
    co_return TaskResult<void>{};
  }());
  EXPECT_TRUE(outcome.has_value());
  EXPECT_TRUE(released);
  EXPECT_FALSE(after_wait);
}

TEST(Spawn, CancellingAJoinLeavesTheTaskRunning) {
  auto result = block_on([]() -> asio::awaitable<TaskResult<int>> {
    auto handle = spawn([]() -> asio::awaitable<int> {
      co_await sleep_for(20ms);
      co_return 3;
    }());
    // A join that is given up on.
    auto waiter = spawn(handle.ready());
    waiter.abort();
    (void)co_await waiter.join();
    co_return co_await handle.join();
  }());
  EXPECT_EQ(result.value(), 3);
}

// What a task bound to an event does: the event cancels the wait the task is armed for, and no
// other; the task goes on after it; an abort stays an abort.
asio::awaitable<std::string> bound_waits(std::shared_ptr<CallCancellation> call, bool armed, bool abort_too) {
  std::string seen;
  if (armed) {
    const CallCancellation::Armed arm(*call);
    try {
      co_await sleep_for(1h);
    } catch (const boost::system::system_error&) {
      seen += "cancelled;";
    }
  } else {
    co_await sleep_for(200ms);
    seen += "slept;";
  }
  if (call->take_event_cancellation()) {
    co_await asio::this_coro::reset_cancellation_state();
    seen += "event;";
  }
  if (abort_too) co_await sleep_for(1h);
  co_await sleep_for(1ms);
  seen += "went on";
  co_return seen;
}

TEST(Spawn, ABoundTaskIsCancelledByItsEventOnlyWhereArmed) {
  struct Case {
    std::string title;
    bool armed;
    bool abort_too;
    std::string seen;  // empty: the task ends cancelled
  };
  const std::vector<Case> cases = {
      {"armed", true, false, "cancelled;event;went on"},
      {"not armed", false, false, "slept;went on"},
      {"armed, then aborted", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Event event;
    auto call = std::make_shared<CallCancellation>(event);
    auto handle = spawn(bound_waits(call, c.armed, c.abort_too), call);
    std::this_thread::sleep_for(20ms);
    event.set();
    if (c.abort_too) {
      std::this_thread::sleep_for(20ms);
      handle.abort();
    }
    auto result = block_on(handle.join());
    if (c.seen.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is_cancelled());
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.seen);
    }
  }
}

// Its watch on the event holds the task and work on its executor until the task ends: then both go.
TEST(Spawn, ABoundTaskLetsGoOfItsExecutorAndItselfWhenItEnds) {
  asio::io_context io;
  Event event;
  auto call = std::make_shared<CallCancellation>(event);
  {
    auto handle = spawn(io.get_executor(), []() -> asio::awaitable<int> { co_return 1; }(), call);
    io.run_for(5s);
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(handle.is_finished());
  }
  EXPECT_EQ(call.use_count(), 1);
}

TEST(JoinSet, OutcomesInCompletionOrderWithFailures) {
  auto outcomes = block_on([]() -> asio::awaitable<std::vector<std::string>> {
    JoinSet<int> set;
    // Each task ends when the test opens its gate: the order of the ends is the test's, not the
    // scheduler's. The one valued 15 fails.
    std::map<int, Event> gates;
    for (int value : {30, 1, 15}) {
      set.spawn([](int value, Event gate) -> asio::awaitable<int> {
        co_await gate.wait();
        if (value == 15) throw std::runtime_error("fifteen");
        co_return value;
      }(value, gates[value]));
    }
    EXPECT_EQ(set.size(), 3u);
    std::vector<std::string> seen;
    for (int value : {1, 15, 30}) {
      gates[value].set();
      auto outcome = co_await set.join_next();
      if (!outcome) break;
      seen.push_back(*outcome ? std::to_string(**outcome) : outcome->error().display());
    }
    auto rest = co_await set.join_next();
    EXPECT_FALSE(rest.has_value());
    EXPECT_TRUE(set.empty());
    co_return seen;
  }());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"1", "task failed: fifteen", "30"}));
}

TEST(JoinSet, EmptySetReportsEmptyAtOnce) {
  auto outcome = block_on([]() -> asio::awaitable<std::optional<TaskResult<int>>> {
    JoinSet<int> set;
    co_return co_await set.join_next();
  }());
  EXPECT_FALSE(outcome.has_value());
}

TEST(JoinSet, DestroyingTheSetAbortsRunningTasks) {
  static constexpr int kTasks = 5;
  std::atomic<int> released{0};
  std::atomic<int> finished{0};
  struct Count {
    std::atomic<int>* count;
    ~Count() { ++*count; }
  };
  block_on([&]() -> asio::awaitable<void> {
    Event all_started;
    std::atomic<int> started{0};
    {
      JoinSet<void> set;
      for (int i = 0; i < kTasks; ++i) {
        set.spawn([](std::atomic<int>& released, std::atomic<int>& started, std::atomic<int>& finished,
                     Event all_started) -> asio::awaitable<void> {
          Count guard{&released};
          if (++started == kTasks) all_started.set();
          co_await sleep_for(1h);
          ++finished;
        }(released, started, finished, all_started));
      }
      co_await all_started.wait();
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (released.load() < kTasks && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
  }());
  EXPECT_EQ(released.load(), kTasks);
  EXPECT_EQ(finished.load(), 0);
}

}  // namespace
}  // namespace quorvantis::async
