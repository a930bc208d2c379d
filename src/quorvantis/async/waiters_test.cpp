#include "quorvantis/async/waiters.hpp"

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvantis::async::detail {
namespace {

// Runs what it is given at once, on the calling thread, even where a post asks it not to block: the
// shortest path from resuming a parked handler to the operation's end, which a worker thread can
// otherwise take between two statements of the resuming code.
struct InlineExecutor {
  asio::execution_context* context;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <typename F>
  void execute(F f) const {
    std::move(f)();
  }
  bool operator==(const InlineExecutor&) const noexcept = default;
};

struct Primitive {
  std::mutex mutex;
  Waiters waiters;
};

// A cancelled wait whose completion tears down the cancellation slot (and with it the hook and its
// share of the primitive) before the hook returns: the share must outlive the hook's lock, or the
// unlock writes into freed memory.
TEST(Waiters, CancellationHookHoldsTheStateUntilItReturns) {
  asio::io_context context;
  auto primitive = std::make_shared<Primitive>();
  std::atomic<bool> released = false;
  std::atomic<bool> released_while_locked = false;
  // The hook's share of the primitive: its release reports whether the mutex was still held then.
  std::shared_ptr<const void> owner(primitive.get(), [&, primitive](const void*) {
    auto locked_elsewhere = std::async(std::launch::async, [&] {
      if (!primitive->mutex.try_lock()) return true;
      primitive->mutex.unlock();
      return false;
    });
    released_while_locked = locked_elsewhere.get();
    released = true;
  });

  asio::cancellation_signal signal;
  std::optional<ErrorCode> completed;
  auto handler = [&](ErrorCode ec) {
    completed = ec;
    signal.slot().clear();  // destroys the hook that is resuming us
  };
  async_wait_until(primitive->mutex, primitive->waiters, std::move(owner), [] { return false; },
                   asio::bind_executor(InlineExecutor{&context},
                                       asio::bind_cancellation_slot(signal.slot(), std::move(handler))));
  ASSERT_FALSE(completed);

  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, asio::error::operation_aborted);
  EXPECT_TRUE(released);
  EXPECT_FALSE(released_while_locked);
  EXPECT_TRUE(primitive->waiters.empty());
}

}  // namespace
}  // namespace quorvantis::async::detail
