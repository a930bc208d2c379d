#include "quorvantis/async/blocking.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace quorvantis::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool BlockingPool::idle() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty() && idle_ == threads_;
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  try {
    // The pool lives as long as the runtime, which is never destroyed.
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    --threads_;
    if (threads_ == 0) {
      jobs_.pop_back();
      throw;
    }
    wake_.notify_one();  // an existing thread will get to it
  }
}

void BlockingPool::work() {
  name_runtime_thread();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool woken = wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job held before taking the lock again
    lock.lock();
  }
}

}  // namespace quorvantis::async

namespace quorvantis::async::detail {

asio::awaitable<void> run_on_pool(std::shared_ptr<BlockingDone> done, std::move_only_function<void()> job) {
  // From here on no suspension point may throw for a cancellation before the job has ended: the
  // job may use the frame of the coroutine that awaits it. The flag belongs to the whole
  // coroutine stack, so it is put back before returning.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr not_submitted;
  bool cancelled = false;
  try {
    shared_runtime().blocking().submit([done, job = std::move(job)]() mutable {
      job();
      job = nullptr;  // what the job captured goes before its waiter resumes
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->waiters.wake_all();
    });
  } catch (...) {
    not_submitted = std::current_exception();
  }
  if (!not_submitted) {
    const auto finished = [&d = *done] { return d.done; };
    ErrorCode ec;
    co_await async_wait_until(done->mutex, done->waiters, done, finished, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      cancelled = true;
      // This wait cannot be cancelled.
      co_await async_wait_until(done->mutex, done->waiters, done, finished,
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (not_submitted) std::rethrow_exception(not_submitted);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace quorvantis::async::detail
