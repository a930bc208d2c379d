#include "quorvantis/async/event.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/join_set.hpp"

namespace quorvantis::async {
namespace {

namespace asio = boost::asio;

TEST(Event, CancelledWaitLeavesNoWaiterBehind) {
  Event event;
  block_on([&]() -> asio::awaitable<void> {
    auto waiting = spawn(event.wait());
    waiting.abort();
    EXPECT_TRUE((co_await waiting.join()).error().is_cancelled());
  }());
  EXPECT_TRUE(event.set());
  EXPECT_FALSE(event.set());
}

}  // namespace
}  // namespace quorvantis::async
