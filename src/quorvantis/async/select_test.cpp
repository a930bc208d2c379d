#include "quorvantis/async/select.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/channel.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/interval.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::size_t> starts) : starts_(std::move(starts)) {}
  std::size_t below(std::size_t bound) override {
    std::size_t value = starts_.empty() ? 0 : starts_.front();
    if (!starts_.empty()) starts_.pop_front();
    return value % bound;
  }

 private:
  std::deque<std::size_t> starts_;
};

TEST(FirstReady, LooksFromTheChosenStartAndConsumesNothing) {
  auto [sender, receiver] = channel<int>(4);
  ASSERT_TRUE(sender.try_send(1).has_value());
  Event event;
  event.set();
  Event idle;
  Branch* branches[] = {&receiver, &idle, &event};
  ScriptedRandom random({0, 1, 2});
  std::vector<std::size_t> picks;
  for (int i = 0; i < 3; ++i) picks.push_back(*block_on(first_ready(branches, random)));
  // Start 0 → the receiver; start 1 → idle is not ready, so the event; start 2 → the event.
  EXPECT_EQ(picks, (std::vector<std::size_t>{0, 2, 2}));
  EXPECT_EQ(receiver.try_recv(), 1);  // still there: looking took nothing
}

TEST(FirstReady, SwitchedOffBranchesArePassedOver) {
  Event ready;
  ready.set();
  Branch* branches[] = {nullptr, &ready};
  ScriptedRandom random({0});
  EXPECT_EQ(block_on(first_ready(branches, random)), 1u);
  Branch* none[] = {nullptr, nullptr};
  EXPECT_EQ(block_on(first_ready(none, random)), std::nullopt);
}

TEST(FirstReady, WaitsForTheFirstAndLeavesTheOthersRunning) {
  auto outcome = block_on([]() -> asio::awaitable<std::pair<std::size_t, int>> {
    auto executor = co_await asio::this_coro::executor;
    // The slow branch cannot be ready before the tick, however the threads are scheduled: it
    // waits for a gate opened only after the pick.
    Event gate;
    auto slow = spawn([](Event gate) -> asio::awaitable<int> {
      co_await gate.wait();
      co_return 9;
    }(gate));
    Interval tick(executor, 10ms, MissedTicks::skip);
    co_await tick.tick();  // the immediate first tick
    auto [sender, receiver] = channel<int>(1);
    Branch* branches[] = {&slow, &receiver, &tick};
    auto first = co_await first_ready(branches);
    gate.set();
    // The task was not cancelled by losing: it still finishes with its value.
    auto value = co_await slow.join();
    co_return std::make_pair(*first, value.value());
  }());
  EXPECT_EQ(outcome.first, 2u);  // the tick, 10 ms in
  EXPECT_EQ(outcome.second, 9);
}

// Every kind of branch ends its wait when cancelled: ready() throws, as any cancelled operation does;
// inside first_ready a branch that loses stops waiting, and a cancelled first_ready ends every wait
// and throws.
TEST(Branch, CancelledWaitsEndWhateverTheBranch) {
  enum class Mode { ready, lose, cancel_race };
  auto outcomes_of = [](Mode mode) {
    return block_on([](Mode mode) -> asio::awaitable<std::vector<std::string>> {
      auto executor = co_await asio::this_coro::executor;
      Event never;
      Interval hourly(executor, 1h, MissedTicks::skip);
      co_await hourly.tick();  // the immediate first tick
      auto [sender, receiver] = channel<int>(1);
      auto task = spawn([](Event never) -> asio::awaitable<int> {
        co_await never.wait();
        co_return 0;
      }(never));
      Branch* branches[] = {&never, &hourly, &receiver, &task};
      std::vector<std::string> outcomes;
      for (Branch* branch : branches) {
        asio::cancellation_signal signal;
        Event winner;
        auto wait = [](Mode mode, Branch* branch, Event winner) -> asio::awaitable<std::string> {
          if (mode == Mode::ready) {
            co_await branch->ready();
            co_return "returned";
          }
          Branch* pair[] = {branch, &winner};
          auto first = co_await first_ready(pair);
          co_return first == 1u ? "lost" : "won";
        };
        auto ended = std::make_shared<std::optional<std::string>>();
        asio::co_spawn(executor, wait(mode, branch, winner),
                       asio::bind_cancellation_slot(signal.slot(), [ended](std::exception_ptr error, std::string how) {
                         *ended = error ? "threw" : how;
                       }));
        co_await asio::post(executor, asio::use_awaitable);
        if (mode == Mode::lose) {
          winner.set();
        } else {
          signal.emit(asio::cancellation_type::terminal);
        }
        while (!*ended) co_await asio::post(executor, asio::use_awaitable);
        outcomes.push_back(**ended);
      }
      task.abort();
      co_return outcomes;
    }(mode));
  };
  EXPECT_EQ(outcomes_of(Mode::ready), std::vector<std::string>(4, "threw"));
  EXPECT_EQ(outcomes_of(Mode::lose), std::vector<std::string>(4, "lost"));
  EXPECT_EQ(outcomes_of(Mode::cancel_race), std::vector<std::string>(4, "threw"));
}

}  // namespace
}  // namespace quorvantis::async
