#include "quorvantis/async/sleep.hpp"
#include "quorvantis/model/event_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::model {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ModelStreamItem text_event(std::size_t index) { return PartDelta::text(index, "t"); }

std::optional<ModelStreamItem> recv_now(ModelResponseEventStream& stream) {
  return async::block_on(stream.recv());
}

void expect_cancelled(const std::optional<ModelStreamItem>& item) {
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().kind(), ModelError::Kind::cancelled);
  EXPECT_EQ(item->error().reason(), "model stream cancellation requested");
}

TEST(ModelResponseEventStream, YieldsBufferedEventsThenTheEndForever) {
  auto [sender, receiver] = async::channel<ModelStreamItem>(4);
  ModelResponseEventStream stream(std::move(receiver), core::CancellationToken());
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(sender.try_send(text_event(i)).has_value());
  { auto closing = std::move(sender); }

  for (std::size_t i = 0; i < 3; ++i) {
    auto item = recv_now(stream);
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ(std::get<PartDelta>(**item).index, i);
  }
  EXPECT_FALSE(recv_now(stream).has_value());
  EXPECT_FALSE(recv_now(stream).has_value());
}

TEST(ModelResponseEventStream, CancellationWinsOverBufferedEvents) {
  auto [sender, receiver] = async::channel<ModelStreamItem>(4);
  core::CancellationToken token;
  ModelResponseEventStream stream(std::move(receiver), token);
  ASSERT_TRUE(sender.try_send(text_event(0)).has_value());
  ASSERT_TRUE(sender.try_send(text_event(1)).has_value());
  token.cancel();
  expect_cancelled(recv_now(stream));
  expect_cancelled(recv_now(stream));
}

TEST(ModelResponseEventStream, CancellingWakesAWaitingReceive) {
  auto [sender, receiver] = async::channel<ModelStreamItem>(1);
  core::CancellationToken token;
  ModelResponseEventStream stream(std::move(receiver), token);
  auto waiting = async::spawn(stream.recv());
  auto canceller = async::spawn([](core::CancellationToken token) -> asio::awaitable<void> {
    co_await async::sleep_for(20ms);
    token.cancel();
  }(token));
  auto result = async::block_on(waiting.join());
  ASSERT_TRUE(result.has_value());
  expect_cancelled(*result);
  EXPECT_TRUE(sender.try_send(text_event(0)).has_value());  // the channel itself stays open
}

TEST(ModelResponseEventStream, ErrorItemsAndLateEventsPassThrough) {
  auto [sender, receiver] = async::channel<ModelStreamItem>(1);
  ModelResponseEventStream stream(std::move(receiver), core::CancellationToken());
  auto producer = async::spawn([](ModelResponseEventStream::Sender sender) -> asio::awaitable<void> {
    co_await async::sleep_for(10ms);
    co_await sender.send(text_event(5));
    co_await sender.send(std::unexpected(ModelError::transport("reset")));
  }(std::move(sender)));

  auto first = recv_now(stream);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(std::get<PartDelta>(**first).index, 5u);
  auto second = recv_now(stream);
  ASSERT_TRUE(second && !second->has_value());
  EXPECT_EQ(second->error().display(), "transport failed: reset");
  EXPECT_FALSE(recv_now(stream).has_value());
}

// A producer that stops when its cancel-on-drop token fires, as a transport task would.
asio::awaitable<bool> produce_until_cancelled(ModelResponseEventStream::Sender sender,
                                              core::CancellationToken stop) {
  for (std::size_t i = 0;; ++i) {
    if (stop.is_cancelled()) co_return true;
    if (!sender.try_send(text_event(i))) {
      // Full (or gone): wait for the stop signal instead of spinning.
      co_await stop.cancelled();
    }
  }
}

TEST(ModelResponseEventStream, DroppingTheStreamCancelsItsProducer) {
  auto [sender, receiver] = async::channel<ModelStreamItem>(2);
  core::CancellationToken stop;
  auto stream = std::make_optional<ModelResponseEventStream>(std::move(receiver), core::CancellationToken(), stop);
  auto producer = async::spawn(produce_until_cancelled(std::move(sender), stop));
  ASSERT_TRUE(recv_now(*stream).has_value());

  // A moved-from stream cancels nothing when it goes.
  ModelResponseEventStream moved = std::move(*stream);
  stream.reset();
  EXPECT_FALSE(stop.is_cancelled());

  { auto dropping = std::move(moved); }
  EXPECT_TRUE(stop.is_cancelled());
  auto stopped = async::block_on(producer.join());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
}

TEST(ModelResponseEventStream, WithoutCancelOnDropTheProducerLearnsFromItsNextSend) {
  auto [sender, receiver] = async::channel<ModelStreamItem>(1);
  core::CancellationToken token;
  {
    ModelResponseEventStream stream(std::move(receiver), token);
    ASSERT_TRUE(sender.try_send(text_event(0)).has_value());
  }
  EXPECT_FALSE(token.is_cancelled());
  auto sent = async::block_on(sender.send(text_event(1)));
  EXPECT_FALSE(sent.has_value());
}

}  // namespace
}  // namespace quorvantis::model
