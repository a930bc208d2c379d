#pragma once
// An operation whose caller is cancelled is destroyed at its next suspension point. Some work must
// not end that way (a finish that writes a run back, a completion that records it). Its caller
// either says that it gave up through a `GiveUp`, which stops only what the operation names and
// lets the rest go on in the caller's own task, or, when it can only destroy its wait, has
// `run_unless_given_up` run the operation as a task of its own.

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/task.hpp"

namespace quorvantis::async {

// Where a caller who gives up tells its operation so. Until the operation names the work giving up
// stops (`stop_with`), giving up aborts the operation's own task; once it has, only that work is
// aborted and the operation goes on to its end, recording how it ended. Thread-safe.
class GiveUp {
 public:
  // From now on giving up aborts `work`; at once when the caller gave up already.
  void stop_with(AbortHandle work) {
    std::lock_guard guard(mutex_);
    work_ = std::move(work);
    if (given_up_) work_->abort();
  }
  // `stop_with`, from the task that runs the operation, which no abort reaches from then on: an
  // abort asked for before and not yet delivered would still cut the operation half-way.
  boost::asio::awaitable<void> stop_only_with(AbortHandle work) {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    stop_with(std::move(work));
  }
  // The caller gave up; `operation` is the task that runs the operation.
  void give_up(const AbortHandle& operation) {
    std::lock_guard guard(mutex_);
    given_up_ = true;
    if (work_) {
      work_->abort();
    } else {
      operation.abort();
    }
  }
 private:
  std::mutex mutex_;
  std::optional<AbortHandle> work_;
  bool given_up_ = false;
};

// Spawns `body` on the caller's executor and waits for it. If the wait is destroyed first,
// `give_up(task)` runs instead, given the task's abort handle (to stop the run the task works on,
// or the task itself), and what it does not stop goes on to its end.
template <class T, class GiveUpFn>
boost::asio::awaitable<TaskResult<T>> run_unless_given_up(boost::asio::awaitable<T> body, GiveUpFn give_up) {
  struct GiveUpUnlessJoined {
    GiveUpFn give_up;
    AbortHandle task;
    bool joined = false;
    ~GiveUpUnlessJoined() {
      if (!joined) give_up(task);
    }
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  auto task = spawn(executor, std::move(body));
  GiveUpUnlessJoined guard{std::move(give_up), task.abort_handle()};
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  guard.joined = true;
  co_return joined;
}

}  // namespace quorvantis::async
