#include "quorvantis/async/semaphore.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/join_set.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::async {
namespace {

namespace asio = boost::asio;

TEST(Semaphore, BoundsHoldersAcrossSuspensionPoints) {
  Semaphore semaphore(3);
  int inside = 0;
  int most_inside = 0;
  std::mutex mutex;
  block_on([&]() -> asio::awaitable<void> {
    JoinSet<void> set;
    for (int t = 0; t < 10; ++t) {
      set.spawn([](Semaphore& semaphore, int& inside, int& most_inside, std::mutex& mutex) -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
          auto permit = co_await semaphore.acquire();
          {
            std::lock_guard lock(mutex);
            most_inside = std::max(most_inside, ++inside);
          }
          co_await sleep_for(std::chrono::microseconds(50));
          std::lock_guard lock(mutex);
          --inside;
        }
      }(semaphore, inside, most_inside, mutex));
    }
    while (auto outcome = co_await set.join_next()) EXPECT_TRUE(outcome->has_value());
  }());
  EXPECT_EQ(most_inside, 3);
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

TEST(Semaphore, WaitersGetPermitsInArrivalOrderAndACancelledWaiterTakesNone) {
  // A context run only by this thread, step by step: each waiter is parked before the next one is
  // spawned, so the arrival order is the spawn order.
  asio::io_context context;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  std::vector<int> order;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(spawn(context.get_executor(),
                            [](Semaphore& semaphore, std::vector<int>& order, int i) -> asio::awaitable<void> {
                              auto permit = co_await semaphore.acquire();
                              order.push_back(i);
                            }(semaphore, order, i)));
    context.poll();
    EXPECT_FALSE(waiters.back().is_finished());
  }
  waiters[0].abort();
  context.poll();
  auto cancelled = waiters[0].try_join();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->error().is_cancelled());
  EXPECT_EQ(semaphore.available_permits(), 0u);

  held.reset();
  context.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(Semaphore, APermitGoesBackWhenItsHolderIsDropped) {
  asio::io_context context;
  Semaphore semaphore(1);
  auto holder = spawn(context.get_executor(), [](Semaphore& semaphore) -> asio::awaitable<void> {
    auto permit = co_await semaphore.acquire();
    co_await sleep_for(std::chrono::hours(1));
  }(semaphore));
  context.poll();
  EXPECT_EQ(semaphore.available_permits(), 0u);
  holder.abort();
  context.run();
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

}  // namespace
}  // namespace quorvantis::async
