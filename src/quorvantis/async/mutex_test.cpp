#include "quorvantis/async/mutex.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/join_set.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Mutex, ExcludesAcrossSuspensionPoints) {
  struct Counter {
    int value = 0;
    int inside = 0;
    int most_inside = 0;
  };
  Mutex<Counter> mutex;
  block_on([&]() -> asio::awaitable<void> {
    JoinSet<void> set;
    for (int t = 0; t < 8; ++t) {
      set.spawn([](Mutex<Counter>& mutex) -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          auto guard = co_await mutex.lock();
          guard->most_inside = std::max(guard->most_inside, ++guard->inside);
          int seen = guard->value;
          co_await sleep_for(std::chrono::microseconds(50));
          guard->value = seen + 1;
          --guard->inside;
        }
      }(mutex));
    }
    while (auto outcome = co_await set.join_next()) EXPECT_TRUE(outcome->has_value());
  }());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->value, 160);
  EXPECT_EQ((*guard)->most_inside, 1);
}

TEST(Mutex, WaitersGetItInArrivalOrderAndACancelledWaiterLeaves) {
  // A context run only by this thread, step by step: each waiter is parked before the next one is
  // spawned, so the arrival order is the spawn order.
  asio::io_context context;
  Mutex<std::vector<int>> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(spawn(context.get_executor(),
                            [](Mutex<std::vector<int>>& mutex, int i) -> asio::awaitable<void> {
                              auto guard = co_await mutex.lock();
                              guard->push_back(i);
                            }(mutex, i)));
    context.poll();
    EXPECT_FALSE(waiters.back().is_finished());
  }
  waiters[1].abort();
  context.poll();
  auto cancelled = waiters[1].try_join();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->error().is_cancelled());

  held.reset();
  context.run();
  for (int i : {0, 2, 3}) {
    auto outcome = waiters[i].try_join();
    ASSERT_TRUE(outcome.has_value()) << "waiter " << i;
    EXPECT_TRUE(outcome->has_value()) << "waiter " << i;
  }
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, (std::vector<int>{0, 2, 3}));
}

}  // namespace
}  // namespace quorvantis::async
