#pragma once
// The bridge of every SQLite operation of the store, the stream archive and the replay log: its
// closure, which owns everything it uses, runs on the blocking pool while the caller only waits.
// A closure that throws instead of returning becomes the caller's own error ("blocking SQLite task
// failed: " and the exception's text); the exception still unwinds through the closure first, so a
// connection guard it held poisons its mutex. Cancelling the wait stops only the waiting: the
// closure runs to its end and what it commits stays committed.

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/waiters.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::storage::blocking {

inline constexpr std::string_view kJoinFailurePrefix = "blocking SQLite task failed: ";
inline constexpr std::string_view kUnknownFailure = "the task ended with a non-standard exception";

template <class E>
E join_failure(std::string_view what);
template <>
inline session::SessionStoreError join_failure(std::string_view what) {
  return session::SessionStoreError::failed(std::string(kJoinFailurePrefix).append(what));
}
template <>
inline stream::ReplayError join_failure(std::string_view what) {
  return stream::ReplayError::failed(std::string(kJoinFailurePrefix).append(what));
}

template <class F>
using ClosureResult = std::invoke_result_t<F&>;

template <class F>
  requires requires { typename ClosureResult<F>::error_type; }
boost::asio::awaitable<ClosureResult<F>> run(F closure) {
  using R = ClosureResult<F>;
  using E = typename R::error_type;
  auto guarded = [closure = std::move(closure)]() mutable -> R {
    try {
      return closure();
    } catch (const std::exception& error) {
      return std::unexpected(join_failure<E>(error.what()));
    } catch (...) {
      return std::unexpected(join_failure<E>(kUnknownFailure));
    }
  };
  // Returns the pool's awaitable rather than awaiting it in a coroutine of its own: one coroutine
  // frame less per closure type, in the build and at run time.
  return async::blocking::run(std::move(guarded));
}

// Counts operations in flight so `drain` can wait for them. Copies share one count.
class BlockingOperationTracker {
  struct Inner;

 public:
  // One operation of the count, ended when this goes (or by `release`). A closure destroyed
  // without running (its wait cancelled before the pool took it) still ends its operation, or a
  // drain would wait forever.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    Guard(Guard&& other) noexcept : inner_(std::move(other.inner_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() {
      if (auto inner = std::move(inner_)) inner->finish();
    }

   private:
    std::shared_ptr<Inner> inner_;
  };

  BlockingOperationTracker() : inner_(std::make_shared<Inner>()) {}

  // Counts one operation from now on: for an operation made of several closures, which a drain
  // must not see end between two of them.
  [[nodiscard]] Guard count_operation() const {
    inner_->count.fetch_add(1, std::memory_order_acq_rel);
    return Guard(inner_);
  }

  // As `blocking::run`, counted from this call until the closure has ended (or is dropped unrun).
  template <class F>
  boost::asio::awaitable<ClosureResult<F>> run(F closure) const {
    auto guard = count_operation();
    auto tracked = [guard = std::move(guard), closure = std::move(closure)]() mutable -> ClosureResult<F> {
      // Ends the count when the closure ends, by returning or by throwing.
      struct Done {
        Guard& guard;
        ~Done() { guard.release(); }
      } done{guard};
      return closure();
    };
    return blocking::run(std::move(tracked));
  }

  // Returns once no counted operation is in flight.
  boost::asio::awaitable<void> drain() const {
    auto inner = inner_;
    co_await async::detail::async_wait_until(
        inner->mutex, inner->waiters, inner,
        [&count = inner->count] { return count.load(std::memory_order_acquire) == 0; },
        boost::asio::use_awaitable);
  }

  std::size_t in_flight() const { return inner_->count.load(std::memory_order_acquire); }

 private:
  struct Inner {
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    async::detail::Waiters waiters;

    void finish() {
      std::lock_guard lock(mutex);
      if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) waiters.wake_all();
    }
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace quorvantis::storage::blocking
