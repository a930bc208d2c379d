#pragma once
// The blocking pool, for work that must not occupy a worker thread (SQLite, the file system,
// processes): `co_await blocking::run(fn)` runs `fn` on a pool thread and resumes the caller with its
// result. `fn` may use its caller's frame (locals captured by reference): a cancelled wait still
// waits for `fn` to finish, and only then reports the cancellation, so that frame outlives `fn`.

#include <atomic>
#include <chrono>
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

// Threads are started on demand up to a limit and end after a while idle. A thread that ends a job
// watches the queue for a short while before it sleeps, yielding, so on a busy machine the thread
// that will queue the job gets the processor: a job queued at once (another caller's, or the next
// of a burst) is taken without a wake-up. The while is short, shorter than a run's way back to its
// store (its worker's wake-up and its own step between two operations, some 40 to 200 us): watching
// through that would keep a processor busy for most of every durable run, which a small or loaded
// machine pays for, to save a wake-up of some 15 us per operation.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        std::chrono::microseconds watch = std::chrono::microseconds(50));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; throws std::system_error only when no thread exists and none can be started.
  void submit(std::move_only_function<void()> job);
  std::size_t thread_count() const;
  // Whether no job is queued and every thread waits for one: each job handed over so far has ended.
  bool idle() const;
  // The jobs handed over so far: the trips a piece of work made to the pool, for tests and benches.
  std::size_t submitted() const;

 private:
  void work();
  // Waits without the lock until a job is queued or `watch_` has passed; true when one is queued.
  bool watch_queue() const;

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const std::chrono::microseconds watch_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  // `jobs_.size()`, readable without the lock by the threads that watch the queue.
  std::atomic<std::size_t> queued_{0};
  std::size_t threads_ = 0;
  std::size_t submitted_ = 0;
  // Threads asleep on `wake_`, and threads awake watching the queue; both wait for a job.
  std::size_t idle_ = 0;
  std::size_t watching_ = 0;
};

namespace detail {

// Where a blocking job's end meets its waiter: whichever of the two comes second resumes the
// waiter, so the waiter is posted once and neither side takes a lock.
class BlockingDone {
 public:
  // The parked waiter's resumption: posts its handler to the handler's executor.
  struct Resume {
    virtual ~Resume() = default;
    virtual void post() = 0;
  };

  BlockingDone() = default;
  BlockingDone(const BlockingDone&) = delete;
  BlockingDone& operator=(const BlockingDone&) = delete;

  // The waiter parks `resume`; false when the job has ended already, and `resume` is left with the
  // waiter, which resumes itself.
  bool park(std::unique_ptr<Resume>& resume);
  // Called by the pool once the job has ended and released what it captured.
  void finish();
  void request_cancel() { cancel_requested_.store(true, std::memory_order_release); }
  // Whether a cancellation reached the wait; read once the job has ended.
  bool cancel_requested() const { return cancel_requested_.load(std::memory_order_acquire); }

 private:
  enum State : int { kRunning, kParked, kFinished };
  std::atomic<int> state_{kRunning};
  std::atomic<bool> cancel_requested_{false};
  std::unique_ptr<Resume> resume_;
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

// A job that the blocking pool and its owner may both reach: whichever claims it first runs it, and
// the other does not.
class OfferedJob {
 public:
  explicit OfferedJob(std::move_only_function<void()> body) : body_(std::move(body)) {}
  OfferedJob(const OfferedJob&) = delete;
  OfferedJob& operator=(const OfferedJob&) = delete;

  // Runs the body unless it was claimed before; false when it was (it may still be running).
  bool claim_and_run();
  // Gives the body up unless it was claimed: it is never run, and what it captured goes now.
  void withdraw();
  // Returns once the body has ended or was given up.
  void wait_ended() const;

 private:
  enum State : int { kOffered, kRunning, kEnded };
  std::atomic<int> state_{kOffered};
  std::move_only_function<void()> body_;
};

// Queues `job` on `pool`, to be claimed there; nothing when the pool cannot take it (its owner
// runs it then).
void offer_to_pool(BlockingPool& pool, std::shared_ptr<OfferedJob> job);
// The same on the shared runtime's pool; nothing when the runtime cannot start.
void offer_to_pool(std::shared_ptr<OfferedJob> job);

}  // namespace detail

namespace blocking {

// The result of a job offered to the blocking pool (`offer`), for a caller that needs it later and
// has work of its own meanwhile. `join` runs the job on the calling thread when no pool thread has
// started it, else waits for that run to end: it never waits for a job still queued, so a pool
// whose threads are all busy only costs the caller the job's own time. Given up unjoined, a job not
// started yet is never run. The job must own what it reads.
template <typename T>
class Offered {
  static_assert(!std::is_void_v<T> && !std::is_reference_v<T>);

 public:
  Offered(Offered&&) noexcept = default;
  Offered& operator=(Offered&& other) noexcept {
    if (this != &other) {
      withdraw();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Offered() { withdraw(); }

  // The job's result (or its exception, thrown again); the first call runs or waits for the job,
  // later ones return the same value.
  const T& join() {
    if (!state_->job.claim_and_run()) state_->job.wait_ended();
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }

 private:
  template <typename F>
  friend Offered<std::invoke_result_t<F>> offer(F fn);
  template <typename F>
  friend Offered<std::invoke_result_t<F>> offer(BlockingPool& pool, F fn);

  struct State {
    template <typename F>
    explicit State(F fn)
        : job([this, fn = std::move(fn)]() mutable {
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
          }) {}
    detail::OfferedJob job;
    // Written by whoever runs the job, read by the owner once it has ended.
    std::optional<T> value;
    std::exception_ptr error;
  };

  explicit Offered(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OfferedJob> job() const { return {state_, &state_->job}; }
  void withdraw() {
    if (state_) state_->job.withdraw();
  }

  std::shared_ptr<State> state_;
};

// Offers `fn` to the shared runtime's blocking pool; see `Offered`.
template <typename F>
Offered<std::invoke_result_t<F>> offer(F fn) {
  Offered<std::invoke_result_t<F>> offered(
      std::make_shared<typename Offered<std::invoke_result_t<F>>::State>(std::move(fn)));
  detail::offer_to_pool(offered.job());
  return offered;
}

// The same on `pool`.
template <typename F>
Offered<std::invoke_result_t<F>> offer(BlockingPool& pool, F fn) {
  Offered<std::invoke_result_t<F>> offered(
      std::make_shared<typename Offered<std::invoke_result_t<F>>::State>(std::move(fn)));
  detail::offer_to_pool(pool, offered.job());
  return offered;
}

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
