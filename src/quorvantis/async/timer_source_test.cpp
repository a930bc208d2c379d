#include "quorvantis/async/timer_source.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;

bool eventually_true(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + 5s;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ManualTimerSource, AdvanceFiresWhatIsDueAndMovesTheAttachedClock) {
  auto clock = std::make_shared<base::ManualClock>(base::Timestamp{std::chrono::seconds(100)});
  auto timers = std::make_shared<ManualTimerSource>(clock);
  auto sleeper = spawn([timers]() -> asio::awaitable<Clock::time_point> {
    co_await timers->sleep_for(5s);
    co_return timers->now();
  });
  ASSERT_TRUE(eventually_true([&] { return timers->live_timers() == 1; }));

  timers->advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sleeper.is_finished());
  EXPECT_EQ(clock->now(), base::Timestamp{std::chrono::seconds(104)});

  timers->advance(1s);
  auto woke_at = block_on(sleeper.join());
  ASSERT_TRUE(woke_at.has_value());
  EXPECT_EQ(*woke_at, Clock::time_point{} + 5s);
  EXPECT_EQ(clock->now(), base::Timestamp{std::chrono::seconds(105)});
  EXPECT_EQ(timers->live_timers(), 0u);
}

TEST(ManualTimerSource, RacesATaskAndCancelsCleanly) {
  auto timers = std::make_shared<ManualTimerSource>();
  Event latch;
  auto held = spawn([latch]() -> asio::awaitable<void> { co_await latch.wait(); });
  // The task ends first: the timer's wait is cancelled and the timer dropped.
  auto first = spawn([&held, timers]() -> asio::awaitable<std::optional<std::size_t>> {
    auto timer = timers->timer_after(co_await asio::this_coro::executor, 5s);
    std::array<Branch*, 2> branches{&held, timer.get()};
    co_return co_await first_ready(branches);
  });
  ASSERT_TRUE(eventually_true([&] { return timers->live_timers() == 1; }));
  latch.set();
  EXPECT_EQ(block_on(first.join()).value(), std::optional<std::size_t>(0));
  EXPECT_EQ(timers->live_timers(), 0u);

  // The timer fires first.
  Event never;
  auto stuck = spawn([never]() -> asio::awaitable<void> { co_await never.wait(); });
  auto second = spawn([&stuck, timers]() -> asio::awaitable<std::optional<std::size_t>> {
    auto timer = timers->timer_after(co_await asio::this_coro::executor, 5s);
    std::array<Branch*, 2> branches{&stuck, timer.get()};
    co_return co_await first_ready(branches);
  });
  ASSERT_TRUE(eventually_true([&] { return timers->live_timers() == 1; }));
  timers->advance(5s);
  EXPECT_EQ(block_on(second.join()).value(), std::optional<std::size_t>(1));
  stuck.abort();
  EXPECT_FALSE(block_on(stuck.join()).has_value());
}

TEST(RealTimers, ShortSleepEndsAfterItsDelay) {
  const auto start = Clock::now();
  block_on(real_timers()->sleep_for(10ms));
  EXPECT_GE(Clock::now() - start, 10ms);
}

}  // namespace
}  // namespace quorvantis::async
