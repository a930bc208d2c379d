#include "quorvantis/async/blocking.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace quorvantis::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::chrono::microseconds watch)
    : max_threads_(max_threads), keep_alive_(keep_alive), watch_(watch) {}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool BlockingPool::idle() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty() && idle_ + watching_ == threads_;
}

std::size_t BlockingPool::submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  ++submitted_;
  queued_.store(jobs_.size(), std::memory_order_release);
  // A thread watching the queue takes the job without being woken.
  if (watching_ >= jobs_.size()) return;
  if (idle_ + watching_ >= jobs_.size() || threads_ >= max_threads_) {
    // Woken after the unlock, the thread does not wait for the lock at once.
    lock.unlock();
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
      --submitted_;
      queued_.store(jobs_.size(), std::memory_order_release);
      throw;
    }
    wake_.notify_one();  // an existing thread will get to it
  }
}

bool BlockingPool::watch_queue() const {
  const auto until = std::chrono::steady_clock::now() + watch_;
  for (;;) {
    if (queued_.load(std::memory_order_acquire) != 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

void BlockingPool::work() {
  name_runtime_thread();
  std::unique_lock lock(mutex_);
  bool watched = false;
  for (;;) {
    if (jobs_.empty() && !watched && watch_.count() > 0) {
      // Awake for a short while first: a job queued meanwhile is taken without a wake-up.
      ++watching_;
      lock.unlock();
      watch_queue();
      lock.lock();
      --watching_;
      watched = true;
      continue;
    }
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
    queued_.store(jobs_.size(), std::memory_order_release);
    lock.unlock();
    job();
    job = nullptr;  // release what the job held before taking the lock again
    lock.lock();
    watched = false;
  }
}

}  // namespace quorvantis::async

namespace quorvantis::async::detail {

bool BlockingDone::park(std::unique_ptr<Resume>& resume) {
  resume_ = std::move(resume);
  int expected = kRunning;
  if (state_.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) return true;
  resume = std::move(resume_);
  return false;
}

void BlockingDone::finish() {
  if (state_.exchange(kFinished, std::memory_order_acq_rel) != kParked) return;
  // Parked: the waiter handed its resumption over and touches nothing until it runs.
  auto resume = std::move(resume_);
  resume->post();
}

bool OfferedJob::claim_and_run() {
  int expected = kOffered;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return false;
  body_();
  body_ = nullptr;  // what the body captured goes before its owner reads the result
  state_.store(kEnded, std::memory_order_release);
  state_.notify_all();
  return true;
}

void OfferedJob::withdraw() {
  int expected = kOffered;
  if (state_.compare_exchange_strong(expected, kEnded, std::memory_order_acq_rel)) body_ = nullptr;
}

void OfferedJob::wait_ended() const {
  for (int state = state_.load(std::memory_order_acquire); state != kEnded;
       state = state_.load(std::memory_order_acquire)) {
    state_.wait(state, std::memory_order_acquire);
  }
}

void offer_to_pool(BlockingPool& pool, std::shared_ptr<OfferedJob> job) {
  try {
    pool.submit([job = std::move(job)] { job->claim_and_run(); });
  } catch (const std::system_error&) {
    // No pool thread can start: the owner runs the job.
  }
}

void offer_to_pool(std::shared_ptr<OfferedJob> job) {
  if (auto runtime = try_shared_runtime()) offer_to_pool((*runtime)->blocking(), std::move(job));
}

namespace {

template <typename Handler>
struct HandlerResume final : BlockingDone::Resume {
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      asio::get_associated_executor(std::declval<Handler&>(), asio::system_executor()),
      asio::execution::outstanding_work.tracked))>;

  explicit HandlerResume(Handler h)
      : work(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                          asio::execution::outstanding_work.tracked)),
        handler(std::move(h)) {}

  void post() override {
    auto executor = std::move(work);
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
  }

  WorkExecutor work;
  Handler handler;
};

// Completes once the job behind `done` has ended. It takes no cancellation: a cancelled wait must
// outlast the job all the same, which the caller learns from `done` afterwards.
template <typename Token>
auto async_wait_for_job(std::shared_ptr<BlockingDone> done, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [done = std::move(done)](auto handler) {
        std::unique_ptr<BlockingDone::Resume> resume =
            std::make_unique<HandlerResume<decltype(handler)>>(std::move(handler));
        // The job ended first: resumed from here, through the executor all the same.
        if (!done->park(resume)) resume->post();
      },
      token);
}

}  // namespace

asio::awaitable<void> run_on_pool(std::shared_ptr<BlockingDone> done, std::move_only_function<void()> job) {
  // From here on no suspension point may throw for a cancellation before the job has ended: the
  // job may use the frame of the coroutine that awaits it. The flag belongs to the whole
  // coroutine stack, so it is put back before returning.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr not_submitted;
  try {
    shared_runtime().blocking().submit([done, job = std::move(job)]() mutable {
      job();
      job = nullptr;  // what the job captured goes before its waiter resumes
      done->finish();
    });
  } catch (...) {
    not_submitted = std::current_exception();
  }
  bool cancelled = false;
  if (!not_submitted) {
    // A cancellation only marks the wait; the coroutine resumes when the job has ended.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
      slot.assign([done](asio::cancellation_type) { done->request_cancel(); });
    }
    co_await async_wait_for_job(done, asio::use_awaitable);
    if (slot.is_connected()) slot.clear();
    cancelled = done->cancel_requested();
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (not_submitted) std::rethrow_exception(not_submitted);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace quorvantis::async::detail
