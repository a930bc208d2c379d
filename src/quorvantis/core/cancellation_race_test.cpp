#include "quorvantis/core/cancellation_race.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// How the operation of one case behaves.
enum class Operation { returns_at_once, waits_for_gate, cancels_the_token_then_returns };

struct Observed {
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
};

asio::awaitable<int> operation(Operation kind, CancellationToken token, async::Event gate, Observed& seen) {
  struct Unwound {
    std::atomic<bool>& flag;
    ~Unwound() { flag = true; }
  } guard{seen.unwound};
  seen.started = true;
  if (kind == Operation::waits_for_gate) co_await gate.wait();
  if (kind == Operation::cancels_the_token_then_returns) token.cancel();
  co_return 7;
}

TEST(RaceCancellation, TheTokenIsLookedAtFirst) {
  struct Case {
    std::string name;
    bool cancelled_before;
    Operation kind;
    bool cancel_while_waiting;
    std::optional<int> expected;
    bool started;
  };
  const std::vector<Case> cases = {
      {"operation wins", false, Operation::returns_at_once, false, 7, true},
      {"token cancelled before: never started", true, Operation::returns_at_once, false, std::nullopt, false},
      {"token fires while the operation waits", false, Operation::waits_for_gate, true, std::nullopt, true},
      {"both done at once: the token wins", false, Operation::cancels_the_token_then_returns, false, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    CancellationToken token;
    async::Event gate;
    Observed seen;
    if (c.cancelled_before) token.cancel();
    auto result = async::block_on([&]() -> asio::awaitable<std::optional<int>> {
      if (c.cancel_while_waiting) {
        auto raced = race_cancellation(token, operation(c.kind, token, gate, seen));
        // Cancel once the operation is parked on its gate.
        auto canceller = [](CancellationToken token, Observed& seen) -> asio::awaitable<void> {
          while (!seen.started) co_await async::sleep_for(1ms);
          token.cancel();
        };
        using namespace asio::experimental::awaitable_operators;
        co_return co_await (std::move(raced) && canceller(token, seen));
      }
      co_return co_await race_cancellation(token, operation(c.kind, token, gate, seen));
    }());
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(seen.started.load(), c.started) << c.name;
    // Whatever happened, the operation's frame is gone when the race returns.
    EXPECT_EQ(seen.unwound.load(), c.started) << c.name;
  }
}

TEST(RaceCancellation, AVoidOperationReportsWhetherItRanToItsEnd) {
  CancellationToken token;
  EXPECT_TRUE(async::block_on(race_cancellation(token, async::sleep_for(1ms))));
  auto fired = async::block_on([&]() -> asio::awaitable<bool> {
    auto raced = race_cancellation(token, async::sleep_for(1h));
    auto canceller = [](CancellationToken token) -> asio::awaitable<void> {
      co_await async::sleep_for(1ms);
      token.cancel();
    };
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (std::move(raced) && canceller(token));
  }());
  EXPECT_FALSE(fired);
}

// A race whose operation ends at once may hand its result over on the caller's stack; a long chain of
// them still unwinds now and then instead of growing the stack without end.
TEST(RaceCancellation, AChainOfRacesThatEndAtOnceKeepsTheStackBounded) {
  constexpr int kRaces = 100000;
  CancellationToken token;
  const auto at_once = [](int value) -> asio::awaitable<int> { co_return value; };
  const long long sum = async::block_on([&]() -> asio::awaitable<long long> {
    long long total = 0;
    for (int i = 0; i < kRaces; ++i) {
      auto raced = co_await race_cancellation(token, at_once(i));
      if (raced) total += *raced;
    }
    co_return total;
  }());
  EXPECT_EQ(sum, static_cast<long long>(kRaces) * (kRaces - 1) / 2);
}

// A race cancelled from outside unwinds like any cancelled wait: its token side stopping quietly
// never passes for the token having fired.
TEST(RaceCancellation, ARaceCancelledFromOutsideUnwinds) {
  CancellationToken token;
  auto value = async::spawn(race_cancellation(token, []() -> asio::awaitable<int> {
    co_await async::sleep_for(1h);
    co_return 7;
  }()));
  auto plain = async::spawn(race_cancellation(token, async::sleep_for(1h)));
  async::block_on(async::sleep_for(10ms));
  value.abort();
  plain.abort();
  auto value_joined = async::block_on(value.join());
  auto plain_joined = async::block_on(plain.join());
  ASSERT_FALSE(value_joined.has_value());
  EXPECT_TRUE(value_joined.error().is_cancelled());
  ASSERT_FALSE(plain_joined.has_value());
  EXPECT_TRUE(plain_joined.error().is_cancelled());
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
}  // namespace quorvantis::core
