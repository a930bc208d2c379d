#include "quorvantis/async/notification.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/select.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/async/timer_source.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;

TEST(Notification, RaiseBetweenLookAndWaitStillWakes) {
  Notification changed;
  const auto registration = changed.register_waiter();
  // The waiter reads its state here and finds nothing new; the raise comes before its wait.
  changed.raise();
  EXPECT_TRUE(registration.is_raised());
  block_on(registration.wait());
}

TEST(Notification, RegistrationAfterTheRaiseIsNotWoken) {
  Notification changed;
  changed.raise();
  const auto late = changed.register_waiter();
  EXPECT_FALSE(late.is_raised());
  auto waiting = spawn([late]() -> asio::awaitable<void> { co_await late.wait(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  changed.raise();
  EXPECT_TRUE(block_on(waiting.join()).has_value());
}

TEST(Notification, RaiseWakesEveryWaiterAcrossThreads) {
  Notification changed;
  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> waiters;
  std::vector<Notification::Registration> registrations;
  for (int i = 0; i < 8; ++i) registrations.push_back(changed.register_waiter());
  for (const auto& registration : registrations) {
    waiters.push_back(spawn([registration, &woken]() -> asio::awaitable<void> {
      co_await registration.wait();
      woken.fetch_add(1);
    }));
  }
  std::thread raiser([changed] { changed.raise(); });
  raiser.join();
  for (auto& waiter : waiters) EXPECT_TRUE(block_on(waiter.join()).has_value());
  EXPECT_EQ(woken.load(), 8);
}

TEST(Notification, RegistrationRacedAgainstATimerWinsOnARaise) {
  Notification changed;
  ManualTimerSource timers;
  auto race = spawn([&]() -> asio::awaitable<std::optional<std::size_t>> {
    auto registration = changed.register_waiter();
    auto timer = timers.timer_after(co_await asio::this_coro::executor, std::chrono::seconds(10));
    const std::array<Branch*, 2> branches{&registration, timer.get()};
    co_return co_await first_ready(branches);
  });
  while (timers.live_timers() == 0) std::this_thread::sleep_for(1ms);
  changed.raise();
  EXPECT_EQ(block_on(race.join()).value(), std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace quorvantis::async
