#include "quorvantis/async/mutex.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/join_set.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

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
          co_await sleep(std::chrono::microseconds(50));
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
  Mutex<std::vector<int>> mutex;
  auto order = block_on([&]() -> asio::awaitable<std::vector<int>> {
    auto held = mutex.try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(spawn([](Mutex<std::vector<int>>& mutex, int i) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        guard->push_back(i);
      }(mutex, i)));
      co_await sleep(2ms);  // arrival order
    }
    waiters[1].abort();
    EXPECT_TRUE((co_await waiters[1].join()).error().is_cancelled());
    held.reset();
    for (int i : {0, 2, 3}) EXPECT_TRUE((co_await waiters[i].join()).has_value());
    auto guard = co_await mutex.lock();
    co_return *guard;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

}  // namespace
}  // namespace quorvantis::async
