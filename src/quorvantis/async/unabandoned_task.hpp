#pragma once
// An operation whose caller is cancelled is destroyed at its next suspension point. Some work must
// not end that way (a finish that writes a run back, a completion that records it). A caller who can
// only destroy its wait has `run_unless_given_up` run the operation as a task of its own; a caller
// who must find the operation's end when its own wait ends has `run_and_wait_out` run it.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/task.hpp"

namespace quorvantis::async {

namespace detail {

// Runs `give_up(task)` when destroyed before the task was joined.
template <class GiveUpFn>
struct GiveUpUnlessJoined {
  GiveUpFn give_up;
  AbortHandle task;
  bool joined = false;
  ~GiveUpUnlessJoined() {
    if (!joined) give_up(task);
  }
};

}  // namespace detail

// Spawns `body` on the caller's executor and waits for it. If the wait is destroyed first,
// `give_up(task)` runs instead, given the task's abort handle (to stop the run the task works on,
// or the task itself), and what it does not stop goes on to its end.
template <class T, class GiveUpFn>
boost::asio::awaitable<TaskResult<T>> run_unless_given_up(boost::asio::awaitable<T> body, GiveUpFn give_up) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto task = spawn(executor, std::move(body));
  detail::GiveUpUnlessJoined<GiveUpFn> guard{std::move(give_up), task.abort_handle()};
  auto joining = task.join();
  auto joined = co_await std::move(joining);
  guard.joined = true;
  co_return joined;
}

// Spawns `body` on the caller's executor and waits for its end, so that a caller aborted half-way
// still finds what the body leaves behind once its own wait ends. The caller's cancellation is
// passed on to the body's task as an abort, and the wait goes on, deaf to any further cancellation,
// until the body ends: the caller then gets the body's value, or is cancelled itself when the abort
// cut the body short. A wait destroyed before the body ended aborts the body, which then goes on
// alone as far as the abort lets it.
template <class T>
boost::asio::awaitable<TaskResult<T>> run_and_wait_out(boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto task = spawn(executor, std::move(body));
  auto abort = [](const AbortHandle& aborted) { aborted.abort(); };
  detail::GiveUpUnlessJoined<decltype(abort)> guard{abort, task.abort_handle()};
  std::optional<TaskResult<T>> joined;
  std::exception_ptr cut;
  try {
    auto joining = task.join();
    // Named first: GCC 12 destroys a co_await result passed straight into a call twice.
    TaskResult<T> ended = co_await std::move(joining);
    joined.emplace(std::move(ended));
  } catch (...) {
    cut = std::current_exception();
  }
  if (!joined) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() == asio::cancellation_type::none) std::rethrow_exception(cut);
    task.abort();
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto rejoining = task.join();
    TaskResult<T> ended = co_await std::move(rejoining);
    if (!ended && ended.error().is_cancelled()) std::rethrow_exception(cut);
    joined.emplace(std::move(ended));
  }
  guard.joined = true;
  co_return std::move(*joined);
}

}  // namespace quorvantis::async
