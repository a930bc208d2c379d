#include "quorvantis/async/channel.hpp"

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/oneshot.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Channel, CapacityZeroHoldsOneItem) {
  auto [sender, receiver] = channel<int>(0);
  EXPECT_TRUE(sender.try_send(1).has_value());
  auto refused = sender.try_send(2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TrySendError<int>::Kind::full);
  EXPECT_EQ(refused.error().value, 2);
  EXPECT_EQ(receiver.try_recv(), 1);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 200;
  auto received = block_on([]() -> asio::awaitable<std::vector<std::pair<int, int>>> {
    auto [sender, receiver] = channel<std::pair<int, int>>(3);
    for (int p = 0; p < kProducers; ++p) {
      spawn([](Sender<std::pair<int, int>> sender, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          // A named value, not `{p, i}`: GCC 12 destroys a braced temporary inside co_await twice.
          std::pair<int, int> item(p, i);
          EXPECT_TRUE((co_await sender.send(item)).has_value());
        }
      }(sender, p));
    }
    { auto drop = std::move(sender); }
    std::vector<std::pair<int, int>> items;
    while (auto item = co_await receiver.recv()) items.push_back(*item);
    co_return items;
  }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kItems));
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : received) EXPECT_EQ(i, next[p]++);
}

TEST(Channel, CloseWakesWaitingSendersAndHandsBackTheirValues) {
  // A context run only by this thread: both senders are parked on the full channel before the close.
  asio::io_context context;
  auto [sender, receiver] = channel<std::string>(1);
  EXPECT_TRUE(sender.try_send("queued").has_value());
  auto first = spawn(context.get_executor(), sender.send("first"));
  auto second = spawn(context.get_executor(), sender.send("second"));
  context.poll();
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  receiver.close();
  context.run();
  std::vector<std::string> seen;
  for (auto* handle : {&first, &second}) {
    auto result = handle->try_join();
    seen.push_back(!result ? "still waiting" : result->value().has_value() ? "sent" : result->value().error().value);
  }
  // Items queued before the close are still received; then the end.
  seen.push_back(block_on(receiver.recv()) ? "queued item received" : "lost");
  seen.push_back(block_on(receiver.recv()) ? "unexpected" : "end");
  auto refused = sender.try_send("late");
  seen.push_back(!refused && refused.error().kind == TrySendError<std::string>::Kind::closed ? "closed" : "open");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "queued item received", "end", "closed"}));
}

TEST(Channel, DroppedReceiverRefusesSenders) {
  auto [sender, receiver] = channel<int>(4);
  { auto drop = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  auto result = block_on(sender.send(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().value, 5);
}

TEST(Channel, ASenderCancelledWhileWaitingSendsNothing) {
  auto items = block_on([]() -> asio::awaitable<std::vector<int>> {
    auto [sender, receiver] = channel<int>(1);
    EXPECT_TRUE(sender.try_send(1).has_value());
    auto waiting = spawn(sender.send(2));
    co_await sleep_for(5ms);
    waiting.abort();
    EXPECT_TRUE((co_await waiting.join()).error().is_cancelled());
    { auto drop = std::move(sender); }
    std::vector<int> items;
    while (auto item = co_await receiver.recv()) items.push_back(*item);
    co_return items;
  }());
  EXPECT_EQ(items, std::vector<int>{1});
}

TEST(Oneshot, SendReportsWhetherTheReceiverExists) {
  auto [sender, receiver] = oneshot<std::string>();
  EXPECT_TRUE(sender.send("answer").has_value());
  EXPECT_EQ(block_on(receiver.recv()).value(), "answer");

  auto [lonely, gone] = oneshot<std::string>();
  { auto drop = std::move(gone); }
  EXPECT_TRUE(lonely.is_closed());
  auto refused = lonely.send("nobody");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "nobody");
}

TEST(Oneshot, ReceiverSeesASenderThatLeftWithoutSending) {
  auto [sender, receiver] = oneshot<int>();
  EXPECT_FALSE(receiver.try_recv().has_value());
  auto waiting = spawn(receiver.recv());
  { auto drop = std::move(sender); }
  auto result = block_on(waiting.join());
  EXPECT_FALSE(result.value().has_value());
}

}  // namespace
}  // namespace quorvantis::async
