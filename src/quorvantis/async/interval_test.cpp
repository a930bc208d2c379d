#include "quorvantis/async/interval.hpp"

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

constexpr auto kPeriod = 80ms;
constexpr auto kStall = kPeriod * 7 / 2;

// One tick as its owner saw it. The interval decides the next due time at some instant between
// `asked` and `got`, so the checks below bound it by those two instead of by how fast the machine
// is: they hold however late the owner is scheduled.
struct Tick {
  Clock::time_point asked;
  Clock::time_point due;  // what `tick()` returned
  Clock::time_point got;
};

// Five ticks; the owner stalls for 3.5 periods after the second, so the third is taken late.
std::vector<Tick> stalled_ticks(MissedTicks policy) {
  return block_on([policy]() -> asio::awaitable<std::vector<Tick>> {
    Interval interval(co_await asio::this_coro::executor, kPeriod, policy);
    std::vector<Tick> ticks;
    for (int i = 0; i < 5; ++i) {
      Tick tick;
      tick.asked = Clock::now();
      tick.due = co_await interval.tick();
      tick.got = Clock::now();
      ticks.push_back(tick);
      if (i == 1) std::this_thread::sleep_for(kStall);
    }
    co_return ticks;
  }());
}

// What holds under either policy: no tick is handed out before it is due, and each next tick is
// due after its predecessor was asked for (no burst of made-up ticks) and at most one period after
// it was handed out. The third tick is late by far more than the jitter allowance.
void expect_paced(const std::vector<Tick>& ticks) {
  ASSERT_EQ(ticks.size(), 5u);
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    EXPECT_GE(ticks[k].got, ticks[k].due) << "tick " << k;
    if (k == 0) continue;
    EXPECT_GT(ticks[k].due, ticks[k - 1].asked) << "tick " << k;
    EXPECT_LE(ticks[k].due, ticks[k - 1].got + kPeriod) << "tick " << k;
  }
  EXPECT_GT(ticks[2].asked - ticks[2].due, kPeriod);
}

TEST(Interval, FirstTickAtOnce) {
  block_on([]() -> asio::awaitable<void> {
    Interval interval(co_await asio::this_coro::executor, 1h, MissedTicks::skip);
    EXPECT_TRUE(interval.is_ready());
    auto asked = Clock::now();
    auto due = co_await interval.tick();
    EXPECT_LE(due, asked);
    EXPECT_FALSE(interval.is_ready());
  }());
}

TEST(Interval, SkipKeepsTheGridAfterAStall) {
  auto ticks = stalled_ticks(MissedTicks::skip);
  expect_paced(ticks);
  // Every tick, the late one and those after it, lies on the grid laid from the first.
  for (std::size_t k = 1; k < ticks.size(); ++k) {
    EXPECT_EQ((ticks[k].due - ticks[0].due) % kPeriod, Clock::duration::zero()) << "tick " << k;
  }
}

TEST(Interval, DelayRestartsOnePeriodAfterTheLateTick) {
  auto ticks = stalled_ticks(MissedTicks::delay);
  expect_paced(ticks);
  EXPECT_GE(ticks[3].due - kPeriod, ticks[2].asked);
  EXPECT_LE(ticks[3].due - kPeriod, ticks[2].got);
}

// On a manual source the interval moves only with the source's time: a tick taken late by more than
// one period is followed by one tick a full period later, not by the ticks it missed.
// An interval of 10 s with the delay policy on a manual source, and the due times of the ticks taken,
// counted from the start.
struct ManualTicks {
  std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>();
  Clock::time_point t0 = timers->now();
  asio::io_context io;
  Interval interval{io.get_executor(), 10s, MissedTicks::delay, timers};
  std::vector<Clock::duration> dues;

  // Starts taking the next tick and runs what is ready.
  void take_tick() {
    asio::co_spawn(io, [this]() -> asio::awaitable<void> { dues.push_back(co_await interval.tick() - t0); },
                   asio::detached);
    io.restart();
    io.poll();
  }
};

TEST(Interval, FollowsItsTimerSource) {
  ManualTicks ticks;
  auto& [timers, t0, io, interval, dues] = ticks;
  const auto take_tick = [&] { ticks.take_tick(); };
  take_tick();
  take_tick();
  EXPECT_EQ(dues, (std::vector<Clock::duration>{0s})) << "the second tick waited for no time at all";
  timers->advance(10s);
  io.restart();
  io.poll();
  timers->advance(35s);  // ticks due at 20, 30 and 40 are missed
  take_tick();
  EXPECT_FALSE(interval.is_ready());
  timers->advance(9s);
  EXPECT_FALSE(interval.is_ready());
  timers->advance(1s);
  take_tick();
  EXPECT_EQ(dues, (std::vector<Clock::duration>{0s, 10s, 20s, 55s}));
}

// A reset moves the next tick to the given delay from now, earlier or later than it was due; the
// period goes on from the reset tick.
TEST(Interval, ResetAfterMovesTheNextTick) {
  ManualTicks ticks;
  auto& [timers, t0, io, interval, dues] = ticks;
  const auto take_tick = [&] { ticks.take_tick(); };
  take_tick();
  timers->advance(3s);
  interval.reset_after(250ms);
  EXPECT_FALSE(interval.is_ready());
  timers->advance(249ms);
  EXPECT_FALSE(interval.is_ready());
  timers->advance(1ms);
  take_tick();
  interval.reset_after(20s);
  timers->advance(10s);
  EXPECT_FALSE(interval.is_ready()) << "a later reset holds back the tick due on the period";
  timers->advance(10s);
  take_tick();
  timers->advance(10s);
  take_tick();
  EXPECT_EQ(dues, (std::vector<Clock::duration>{0s, 3250ms, 23250ms, 33250ms}));
}

}  // namespace
}  // namespace quorvantis::async
