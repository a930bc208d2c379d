#include "quorvantis/async/interval.hpp"

#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(NextTick, PoliciesOnAFakeClock) {
  const Clock::time_point t0{};
  const auto period = 10ms;
  struct Case {
    MissedTicks policy;
    Clock::duration observed_after_due;
    Clock::duration next_after_t0;
  };
  const Case cases[] = {
      // Punctual (or within the jitter allowance): the next tick stays on the grid.
      {MissedTicks::skip, 0ms, 10ms},
      {MissedTicks::delay, 0ms, 10ms},
      {MissedTicks::delay, 4ms, 10ms},
      // Late by 25 ms: skip drops the ticks at 10 and 20 and keeps the grid (30);
      // delay comes one period after the late tick (35).
      {MissedTicks::skip, 25ms, 30ms},
      {MissedTicks::delay, 25ms, 35ms},
      // Late by exactly two periods.
      {MissedTicks::skip, 20ms, 30ms},
      {MissedTicks::delay, 20ms, 30ms},
      // Late by less than a period but beyond the allowance.
      {MissedTicks::skip, 7ms, 10ms},
      {MissedTicks::delay, 7ms, 17ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_tick(c.policy, t0, t0 + c.observed_after_due, period) - t0, c.next_after_t0)
        << "policy " << static_cast<int>(c.policy) << ", late by " << c.observed_after_due.count();
  }
}

constexpr auto kPeriod = 80ms;
constexpr auto kStall = kPeriod * 7 / 2;
constexpr auto kTolerance = 25ms;

struct StalledTicks {
  std::vector<Clock::duration> ticks;  // since the first tick
  Clock::duration stall_end;
};

// Five ticks; the owner stalls for 3.5 periods after the second.
StalledTicks stalled_ticks(MissedTicks policy) {
  return block_on([policy]() -> asio::awaitable<StalledTicks> {
    Interval interval(co_await asio::this_coro::executor, kPeriod, policy);
    StalledTicks result;
    Clock::time_point first{};
    for (int i = 0; i < 5; ++i) {
      co_await interval.tick();
      auto now = Clock::now();
      if (i == 0) first = now;
      result.ticks.push_back(now - first);
      if (i == 1) {
        std::this_thread::sleep_for(kStall);
        result.stall_end = Clock::now() - first;
      }
    }
    co_return result;
  }());
}

MATCHER_P(Near, expected, "") { return arg > expected - kTolerance && arg < expected + kTolerance; }

TEST(Interval, FirstTickAtOnce) {
  auto elapsed = block_on([]() -> asio::awaitable<Clock::duration> {
    Interval interval(co_await asio::this_coro::executor, 1h, MissedTicks::skip);
    auto start = Clock::now();
    EXPECT_TRUE(interval.is_ready());
    co_await interval.tick();
    EXPECT_FALSE(interval.is_ready());
    co_return Clock::now() - start;
  }());
  EXPECT_LT(elapsed, 100ms);
}

TEST(Interval, SkipKeepsTheGridAfterAStall) {
  auto [ticks, stall_end] = stalled_ticks(MissedTicks::skip);
  EXPECT_THAT(ticks[1], Near(Clock::duration(kPeriod)));
  EXPECT_THAT(ticks[2], Near(stall_end));  // the late tick at once, no burst after it
  // Back on the grid: the next multiple of the period after the stall, then one period on.
  auto grid = (stall_end / kPeriod + 1) * kPeriod;
  EXPECT_THAT(ticks[3], Near(Clock::duration(grid)));
  EXPECT_THAT(ticks[4], Near(Clock::duration(grid + kPeriod)));
}

TEST(Interval, DelayRestartsOnePeriodAfterTheLateTick) {
  auto [ticks, stall_end] = stalled_ticks(MissedTicks::delay);
  EXPECT_THAT(ticks[2], Near(stall_end));
  EXPECT_THAT(ticks[3], Near(ticks[2] + kPeriod));
  EXPECT_THAT(ticks[4], Near(ticks[3] + kPeriod));
}

}  // namespace
}  // namespace quorvantis::async
