#include "quorvantis/async/blocking.hpp"

#include <system_error>
#include <thread>

namespace quorvantis::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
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
