#pragma once
// The blocking pool, for work that must not occupy a worker thread (SQLite, the file system,
// processes): `co_await blocking::run(fn)` runs `fn` on a pool thread and resumes the caller with its
// result. Cancelling the wait abandons the result; `fn` itself runs to its end.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async {

// Threads are started on demand up to a limit and end after a while idle.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; throws std::system_error only when no thread exists and none can be started.
  void submit(std::move_only_function<void()> job);
  std::size_t thread_count() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

namespace detail {

// What a blocking job hands back to its waiter.
template <typename T>
struct BlockingResult {
  std::mutex mutex;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  Waiters waiters;
};

}  // namespace detail

namespace blocking {

template <typename F>
asio::awaitable<std::invoke_result_t<F>> run(F fn) {
  using T = std::invoke_result_t<F>;
  auto result = std::make_shared<detail::BlockingResult<T>>();
  shared_runtime().blocking().submit([result, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
      } else {
        auto value = fn();
        std::lock_guard lock(result->mutex);
        result->value.emplace(std::move(value));
      }
    } catch (...) {
      std::lock_guard lock(result->mutex);
      result->error = std::current_exception();
    }
    std::lock_guard lock(result->mutex);
    result->done = true;
    result->waiters.wake_all();
  });
  co_await detail::async_wait_until(result->mutex, result->waiters, result, [&r = *result] { return r.done; },
                                    asio::use_awaitable);
  std::lock_guard lock(result->mutex);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result->value);
}

}  // namespace blocking
}  // namespace quorvantis::async
