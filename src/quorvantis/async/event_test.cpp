#include "quorvantis/async/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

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

// A watch runs once when the latch is set, at once when it already was, and never once let go.
TEST(Event, WatchRunsOnceOnSetAndNeverOnceLetGo) {
  struct Case {
    const char* title;
    bool set_before;
    bool unwatch_before_set;
    int expected_runs;
  };
  const Case cases[] = {
      {"set after the watch", false, false, 1},
      {"set before the watch", true, false, 1},
      {"let go before the set", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    asio::io_context io;
    Event event;
    int runs = 0;
    if (c.set_before) event.set();
    auto watch = event.watch(asio::bind_executor(io, [&runs](ErrorCode error) {
      EXPECT_FALSE(error);
      ++runs;
    }));
    if (c.unwatch_before_set) event.unwatch(watch);
    event.set();
    event.unwatch(watch);
    // A watch kept keeps its executor busy, as a parked wait does.
    watch.reset();
    io.run();
    EXPECT_EQ(runs, c.expected_runs);
  }
}

}  // namespace
}  // namespace quorvantis::async
