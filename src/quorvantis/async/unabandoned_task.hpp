#pragma once
// An operation whose caller is cancelled is destroyed at its next suspension point. Some work must
// not end that way (a finish that writes a run back, a completion that records it). A caller who can
// only destroy its wait has `run_unless_given_up` run the operation as a task of its own.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/task.hpp"

namespace quorvantis::async {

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
