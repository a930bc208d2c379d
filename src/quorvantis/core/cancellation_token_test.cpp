#include "quorvantis/async/sleep.hpp"
#include "quorvantis/core/cancellation_token.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/join_set.hpp"

namespace quorvantis::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(CancellationToken, ManyWaitersWakeOnOneCancel) {
  constexpr int kWaiters = 16;
  CancellationToken token;
  std::atomic<int> woken{0};
  auto outcomes = async::block_on([&]() -> asio::awaitable<int> {
    async::JoinSet<void> set;
    for (int i = 0; i < kWaiters; ++i) {
      set.spawn([](CancellationToken token, std::atomic<int>& woken) -> asio::awaitable<void> {
        co_await token.cancelled();
        ++woken;
      }(token, woken));
    }
    co_await async::sleep_for(10ms);
    EXPECT_EQ(woken.load(), 0);
    CancellationToken clone = token;
    clone.cancel();
    clone.cancel();  // harmless
    int ok = 0;
    while (auto outcome = co_await set.join_next()) ok += outcome->has_value();
    co_return ok;
  }());
  EXPECT_EQ(outcomes, kWaiters);
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, LateWaiterCompletesAtOnceAndClonesShareTheFlag) {
  CancellationToken token;
  CancellationToken clone = token;
  EXPECT_FALSE(clone.is_cancelled());
  token.cancel();
  EXPECT_TRUE(clone.is_cancelled());
  async::block_on(clone.cancelled());
  EXPECT_FALSE(CancellationToken().is_cancelled());
}

TEST(CancellationToken, AWaitOutlivesTheTokenItWasMadeFrom) {
  CancellationToken keep;
  auto wait = [&] {
    CancellationToken temporary = keep;
    return temporary.cancelled();
  }();
  keep.cancel();
  async::block_on(std::move(wait));
  EXPECT_TRUE(keep.is_cancelled());
}

TEST(CancellationToken, CancelRacingWithNewWaitersWakesThemAll) {
  // Waiters that register while another thread cancels must never miss the wake-up.
  for (int round = 0; round < 50; ++round) {
    CancellationToken token;
    auto result = async::block_on([&]() -> asio::awaitable<int> {
      async::JoinSet<void> set;
      for (int i = 0; i < 4; ++i) set.spawn(token.cancelled());
      set.spawn([](CancellationToken token) -> asio::awaitable<void> {
        token.cancel();
        co_return;
      }(token));
      for (int i = 0; i < 4; ++i) set.spawn(token.cancelled());
      int ok = 0;
      while (auto outcome = co_await set.join_next()) ok += outcome->has_value();
      co_return ok;
    }());
    EXPECT_EQ(result, 9);
  }
}

}  // namespace
}  // namespace quorvantis::core
