#include "quorvantis/async/interval.hpp"

#include <thread>

#include <boost/asio/this_coro.hpp>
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

// Tick times relative to the first tick, in whole periods (rounded), with the owner stalling for
// 3.5 periods after the second tick.
constexpr auto kPeriod = 40ms;

std::vector<long> stalled_ticks(MissedTicks policy) {
  return block_on([policy]() -> asio::awaitable<std::vector<long>> {
    Interval interval(co_await asio::this_coro::executor, kPeriod, policy);
    std::vector<long> offsets;
    Clock::time_point first{};
    for (int i = 0; i < 5; ++i) {
      co_await interval.tick();
      auto now = Clock::now();
      if (i == 0) first = now;
      offsets.push_back(static_cast<long>(((now - first) * 2 + kPeriod) / (2 * kPeriod)));
      if (i == 1) std::this_thread::sleep_for(kPeriod * 7 / 2);
    }
    co_return offsets;
  }());
}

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
  // Ticks at 0 and 1; the stall ends at 4.5: the late tick fires at once, then the grid resumes at 5, 6.
  EXPECT_EQ(stalled_ticks(MissedTicks::skip), (std::vector<long>{0, 1, 5, 5, 6}));
}

TEST(Interval, DelayRestartsOnePeriodAfterTheLateTick) {
  // The late tick at 4.5, then one period later (5.5 → rounds to 6 from the first), then 6.5 → 7.
  auto ticks = stalled_ticks(MissedTicks::delay);
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_EQ(std::vector<long>(ticks.begin(), ticks.begin() + 2), (std::vector<long>{0, 1}));
  EXPECT_GE(ticks[2], 4);
  EXPECT_LE(ticks[2], 5);
  EXPECT_EQ(ticks[3] - ticks[2], 1);
  EXPECT_EQ(ticks[4] - ticks[3], 1);
}

}  // namespace
}  // namespace quorvantis::async
