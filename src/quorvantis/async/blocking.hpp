#pragma once
// The blocking pool, for work that must not occupy a worker thread (SQLite, the file system,
// processes): `co_await blocking::run(fn)` runs `fn` on a pool thread and resumes the caller with its
// result. `fn` may use its caller's frame (locals captured by reference): a cancelled wait still
// waits for `fn` to finish, and only then reports the cancellation, so that frame outlives `fn`.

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
  // Whether no job is queued and every thread waits for one: each job handed over so far has ended.
  bool idle() const;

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

// Tells the waiter that a blocking job has ended.
struct BlockingDone {
  std::mutex mutex;
  bool done = false;
  Waiters waiters;
};

// What a blocking job hands back to its waiter.
template <typename T>
struct BlockingResult : BlockingDone {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

// Hands `job` to the blocking pool and waits until it has ended. When the wait is cancelled it
// still waits for the job, then throws operation_aborted; cancelled before it starts, the job is
// never run.
asio::awaitable<void> run_on_pool(std::shared_ptr<BlockingDone> done, std::move_only_function<void()> job);

// The waiting half of `blocking::run`: one coroutine per result type, shared by every caller.
template <typename T>
asio::awaitable<T> await_blocking(std::shared_ptr<BlockingResult<T>> result, std::move_only_function<void()> job) {
  std::shared_ptr<BlockingDone> done = result;
  // Named arguments: GCC 12 destroys temporaries made inside a co_await expression twice.
  co_await run_on_pool(std::move(done), std::move(job));
  // The job has ended: nothing else touches the result any more.
  if (auto error = std::exchange(result->error, nullptr)) std::rethrow_exception(std::move(error));
  if constexpr (!std::is_void_v<T>) co_return std::move(*result->value);
}

}  // namespace detail

namespace blocking {

template <typename F>
asio::awaitable<std::invoke_result_t<F>> run(F fn) {
  using T = std::invoke_result_t<F>;
  auto result = std::make_shared<detail::BlockingResult<T>>();
  std::move_only_function<void()> job = [&r = *result, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
      } else {
        r.value.emplace(fn());
      }
    } catch (...) {
      r.error = std::current_exception();
    }
  };
  // Not a coroutine itself: each caller's closure only wraps into the job, and the waiting is
  // compiled once per result type.
  return detail::await_blocking<T>(std::move(result), std::move(job));
}

}  // namespace blocking
}  // namespace quorvantis::async
