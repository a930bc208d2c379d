#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// For tests of a wait that is destroyed rather than resumed, as a context shut down under a parked
// coroutine destroys it: the caller runs on an executor that destroys, unrun, the resumption its
// cancelled wait hands over, so the caller's frames are destroyed without ever resuming.

#include <atomic>
#include <concepts>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>

#include "quorvantis/async/runtime.hpp"

namespace quorvantis::async::testing {

// Runs what it is handed on `inner`, except the first function handed to it on a thread after
// `drop_next_on_this_thread`, which it destroys unrun.
class DroppingExecutor {
 public:
  // A template, so that copying an executor never asks whether it converts to the inner one.
  template <std::same_as<boost::asio::any_io_executor> Inner>
  explicit DroppingExecutor(Inner inner) : inner_(std::move(inner)) {}

  static void drop_next_on_this_thread() { drop_next() = true; }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  DroppingExecutor require(boost::asio::execution::blocking_t::never_t) const {
    return DroppingExecutor(boost::asio::require(inner_, boost::asio::execution::blocking.never));
  }
  template <typename F>
  void execute(F f) const {
    if (std::exchange(drop_next(), false)) return;
    inner_.execute(std::move(f));
  }
  bool operator==(const DroppingExecutor&) const noexcept = default;

 private:
  static bool& drop_next() {
    thread_local bool drop = false;
    return drop;
  }
  boost::asio::any_io_executor inner_;
};

// A caller whose wait the test destroys: `operation` runs as a coroutine of its own on one worker
// of the shared runtime. Kept until the test ends: the caller's frames are destroyed after
// `destroy_wait` returns, and their cancellation slot lives here.
class CallerWithWaitToDestroy {
 public:
  template <typename T>
  explicit CallerWithWaitToDestroy(boost::asio::awaitable<T> operation) {
    boost::asio::co_spawn(boost::asio::any_io_executor(DroppingExecutor(worker_)), std::move(operation),
                          Completion{signal_.slot(), resumed_});
  }
  CallerWithWaitToDestroy(const CallerWithWaitToDestroy&) = delete;
  CallerWithWaitToDestroy& operator=(const CallerWithWaitToDestroy&) = delete;

  // Cancels the caller's wait on the caller's own worker and drops the resumption that hands over.
  void destroy_wait() {
    std::promise<void> done;
    boost::asio::post(worker_, [&] {
      DroppingExecutor::drop_next_on_this_thread();
      signal_.emit(boost::asio::cancellation_type::terminal);
      done.set_value();
    });
    done.get_future().wait();
  }
  // Whether the caller ever ended its wait: a destroyed one never does.
  bool resumed() const { return resumed_->load(); }

 private:
  // Has no executor of its own, so a cancellation reaches the caller's wait at once rather than
  // through the caller's executor, and the first function handed over is the wait's resumption.
  struct Completion {
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type slot;
    std::shared_ptr<std::atomic<bool>> resumed;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
    template <typename... Outcome>
    void operator()(std::exception_ptr, Outcome&&...) const {
      *resumed = true;
    }
  };

  boost::asio::any_io_executor worker_ = shared_runtime().worker_executor(0);
  boost::asio::cancellation_signal signal_;
  std::shared_ptr<std::atomic<bool>> resumed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvantis::async::testing
