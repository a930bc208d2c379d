#include "quorvantis/async/unabandoned_task.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/destroyed_wait_testing.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/sleep.hpp"

namespace quorvantis::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What the body saw and what the give-up was asked to do.
struct Trace {
  Event started;
  Event release;
  std::atomic<bool> finished{false};
  std::atomic<int> given_up{0};
};

asio::awaitable<int> body(Trace& trace) {
  trace.started.set();
  co_await trace.release.wait();
  trace.finished = true;
  co_return 7;
}

TEST(RunUnlessGivenUp, AJoinedBodyGivesItsValueAndNothingIsGivenUp) {
  Trace trace;
  trace.release.set();
  auto result = block_on(run_unless_given_up(body(trace), [&](const AbortHandle&) { ++trace.given_up; }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(trace.given_up, 0);
}

// The caller's wait is aborted while the body runs; `abort_body` chooses what the give-up does.
void give_up_half_way(Trace& trace, bool abort_body) {
  block_on([&]() -> asio::awaitable<void> {
    auto waiting = spawn(run_unless_given_up(body(trace), [&, abort_body](const AbortHandle& task) {
      ++trace.given_up;
      if (abort_body) task.abort();
    }));
    co_await trace.started.wait();
    waiting.abort();
    auto joined = co_await waiting.join();
    EXPECT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
  }());
}

TEST(RunUnlessGivenUp, ABodyWhoseCallerGaveUpRunsToItsEnd) {
  Trace trace;
  give_up_half_way(trace, false);
  EXPECT_EQ(trace.given_up, 1);
  EXPECT_FALSE(trace.finished);
  trace.release.set();
  for (int i = 0; i < 500 && !trace.finished; ++i) block_on(sleep_for(2ms));
  EXPECT_TRUE(trace.finished);
  EXPECT_EQ(trace.given_up, 1);
}

TEST(RunUnlessGivenUp, TheGiveUpCanStopTheBodyItself) {
  Trace trace;
  give_up_half_way(trace, true);
  EXPECT_EQ(trace.given_up, 1);
  trace.release.set();
  block_on(sleep_for(20ms));
  EXPECT_FALSE(trace.finished);
}

// Waits until the event is set, for a second at most; whether it was.
bool set_soon(const Event& event) {
  for (int i = 0; i < 500 && !event.is_set(); ++i) block_on(sleep_for(2ms));
  return event.is_set();
}

// Runs `inner` and sets `ended` once its frame is gone, run to its end or unwound.
asio::awaitable<int> watched(asio::awaitable<int> inner, Event ended) {
  struct Ended {
    Event event;
    ~Ended() { event.set(); }
  } on_end{ended};
  co_return co_await std::move(inner);
}

// Reads an abort as a recorder does: stops waiting, then goes on deaf to cancellation as `body`.
asio::awaitable<int> body_outliving_an_abort(Trace& trace, Event aborted) {
  trace.started.set();
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  aborted.set();
  co_return co_await body(trace);
}

TEST(RunAndWaitOut, AWaitThatEndsGivesTheBodysValue) {
  Trace trace;
  trace.release.set();
  EXPECT_EQ(block_on(run_and_wait_out(body(trace))), 7);
}

// The caller passes its abort on and waits for the body's end: it then gets the value of a body that
// outlives the abort, and is cancelled itself when the abort cuts the body short.
TEST(RunAndWaitOut, AnAbortedCallerPassesTheAbortOnAndWaitsForTheBodysEnd) {
  for (const bool outlives : {true, false}) {
    SCOPED_TRACE(outlives ? "a body that outlives the abort" : "a body the abort cuts short");
    Trace trace;
    Event aborted;
    Event ended;
    auto waiting =
        spawn(run_and_wait_out(watched(outlives ? body_outliving_an_abort(trace, aborted) : body(trace), ended)));
    block_on(trace.started.wait());
    waiting.abort();
    if (outlives) {
      block_on(aborted.wait());
      EXPECT_FALSE(waiting.is_finished());
      trace.release.set();
    }
    auto joined = block_on(waiting.join());
    EXPECT_TRUE(ended.is_set());
    EXPECT_EQ(trace.finished, outlives);
    if (outlives) {
      ASSERT_TRUE(joined.has_value()) << joined.error().display();
      EXPECT_EQ(*joined, 7);
    } else {
      ASSERT_FALSE(joined.has_value());
      EXPECT_TRUE(joined.error().is_cancelled());
    }
  }
}

// The wait is destroyed without ever resuming: the body is aborted and unwinds with nobody waiting.
TEST(RunAndWaitOut, ADestroyedWaitAbortsTheBody) {
  Trace trace;
  Event ended;
  testing::CallerWithWaitToDestroy caller(run_and_wait_out(watched(body(trace), ended)));
  block_on(trace.started.wait());
  caller.destroy_wait();
  EXPECT_TRUE(set_soon(ended));
  EXPECT_FALSE(trace.finished);
  EXPECT_FALSE(caller.resumed());
}

}  // namespace
}  // namespace quorvantis::async
