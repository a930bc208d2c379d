#include "quorvantis/async/unabandoned_task.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/sleep.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What the body saw and what the give-up was asked to do.
struct Trace {
  Event started;
  Event release;
  std::atomic<bool> finished{false};
  std::atomic<int> given_up{0};
};

asio::awaitable<int> body(Trace& trace) {
  trace.started.set();
  co_await trace.release.wait();
  trace.finished = true;
  co_return 7;
}

TEST(RunUnlessGivenUp, AJoinedBodyGivesItsValueAndNothingIsGivenUp) {
  Trace trace;
  trace.release.set();
  auto result = block_on(run_unless_given_up(body(trace), [&](const AbortHandle&) { ++trace.given_up; }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(trace.given_up, 0);
}

// The caller's wait is aborted while the body runs; `abort_body` chooses what the give-up does.
void give_up_half_way(Trace& trace, bool abort_body) {
  block_on([&]() -> asio::awaitable<void> {
    auto waiting = spawn(run_unless_given_up(body(trace), [&, abort_body](const AbortHandle& task) {
      ++trace.given_up;
      if (abort_body) task.abort();
    }));
    co_await trace.started.wait();
    waiting.abort();
    auto joined = co_await waiting.join();
    EXPECT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
  }());
}

TEST(RunUnlessGivenUp, ABodyWhoseCallerGaveUpRunsToItsEnd) {
  Trace trace;
  give_up_half_way(trace, false);
  EXPECT_EQ(trace.given_up, 1);
  EXPECT_FALSE(trace.finished);
  trace.release.set();
  for (int i = 0; i < 500 && !trace.finished; ++i) block_on(sleep_for(2ms));
  EXPECT_TRUE(trace.finished);
  EXPECT_EQ(trace.given_up, 1);
}

TEST(RunUnlessGivenUp, TheGiveUpCanStopTheBodyItself) {
  Trace trace;
  give_up_half_way(trace, true);
  EXPECT_EQ(trace.given_up, 1);
  trace.release.set();
  block_on(sleep_for(20ms));
  EXPECT_FALSE(trace.finished);
}

}  // namespace
}  // namespace quorvantis::async
