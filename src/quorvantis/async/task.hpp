#pragma once
// Spawned tasks. `spawn` starts an awaitable as a task of its own (on its own strand) and returns a
// join handle; `abort` (on the handle or on an `AbortHandle`) cancels the task at its next
// suspension point, where its destructors release what it held.
//
// What dropping does: a dropped `JoinHandle` detaches its task, which runs on to its end; a dropped
// `AbortOnDropHandle` or `JoinSet` (join_set.hpp) cancels its tasks.
//
// A coroutine lambda's captures live in the lambda object, not in the coroutine frame: spawning
// `[x] () -> awaitable<T> {...}()` leaves the task reading a destroyed lambda. Hand the lambda
// itself to `spawn(executor, fn)`, which keeps it alive until the task ends.

#include <atomic>
#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/call_cancellation.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/select.hpp"
#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async {

using Executor = asio::any_io_executor;

// Why a task produced no value.
class JoinError {
 public:
  enum class Kind { cancelled, failed };

  static JoinError cancelled() { return {Kind::cancelled, {}}; }
  static JoinError failed(std::string message) { return {Kind::failed, std::move(message)}; }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::cancelled; }
  // "task was cancelled" or "task failed: {message}".
  std::string display() const;

 private:
  JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <typename T>
using TaskResult = std::expected<T, JoinError>;

namespace detail {

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(const Executor& executor);
  virtual ~TaskCore() = default;

  void abort();
  bool is_finished() const;

  // Before `start`: the task's cancellation slot is bound to `call`'s event (call_cancellation.hpp).
  void cancel_on(std::shared_ptr<CallCancellation> call);
  // Starts `body` on the task's strand, bound to the task's cancellation signal.
  void start(asio::awaitable<void> body);
  // Maps what ended the body with an exception.
  JoinError error_from(std::exception_ptr error) const;
  // Records that the task ended; wakes its joiners and calls `on_finish` once.
  void finish();

  template <typename Token>
  auto async_wait_finished(Token&& token) {
    return async_wait_until(mutex_, waiters_, shared_from_this(), [this] { return finished_; },
                            std::forward<Token>(token));
  }

  // Set before `start` only.
  std::function<void()> on_finish;

 protected:
  mutable std::mutex mutex_;

 private:
  Executor strand_;
  asio::cancellation_signal signal_;  // touched on the strand only
  std::atomic<bool> abort_requested_{false};
  std::shared_ptr<CallCancellation> call_;  // set before start, then touched on the strand only
  bool finished_ = false;
  Waiters waiters_;
};

template <typename T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  void set(TaskResult<T> result) {
    std::lock_guard lock(mutex_);
    result_.emplace(std::move(result));
  }
  // The outcome, once: later calls see a failure.
  TaskResult<T> take() {
    std::lock_guard lock(mutex_);
    if (!result_) return std::unexpected(JoinError::failed("task result already taken"));
    TaskResult<T> result = std::move(*result_);
    result_.reset();
    return result;
  }

 private:
  std::optional<TaskResult<T>> result_;
};

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  std::optional<TaskResult<T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      result.emplace();
    } else {
      // Named first: GCC 12 destroys a co_await result passed straight into a call twice.
      T value = co_await std::move(body);
      result.emplace(std::move(value));
    }
  } catch (...) {
    result.emplace(std::unexpected(state->error_from(std::current_exception())));
  }
  state->set(std::move(*result));
  state->finish();
}

}  // namespace detail

class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> task) : task_(std::move(task)) {}
  // Cancels the task at its next suspension point; harmless once it ended.
  void abort() const {
    if (task_) task_->abort();
  }
  bool is_finished() const { return !task_ || task_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCore> task_;
};

// Dropping a join handle detaches its task: the task runs on to its end, its outcome unread.
template <typename T>
class JoinHandle final : public Branch {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task's outcome. Cancelling the wait leaves the task running.
  asio::awaitable<TaskResult<T>> join() {
    auto state = state_;
    co_await state->async_wait_finished(asio::use_awaitable);
    co_return state->take();
  }
  // The outcome of a finished task without waiting.
  std::optional<TaskResult<T>> try_join() {
    if (!state_->is_finished()) return std::nullopt;
    return state_->take();
  }

  void abort() const { state_->abort(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool is_finished() const { return state_->is_finished(); }
  // False for a default-constructed or moved-from handle.
  bool holds_task() const { return state_ != nullptr; }

  bool is_ready() override { return is_finished(); }
  asio::awaitable<void> ready() override {
    auto state = state_;
    co_await state->async_wait_finished(asio::use_awaitable);
  }
  void async_wait_ready(ReadyHandler handler) override { state_->async_wait_finished(std::move(handler)); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// A join handle whose destruction cancels its task (at the task's next suspension point).
template <typename T>
class AbortOnDropHandle {
 public:
  explicit AbortOnDropHandle(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDropHandle(AbortOnDropHandle&&) noexcept = default;
  AbortOnDropHandle& operator=(AbortOnDropHandle&& other) noexcept {
    if (this != &other) {
      abort_if_held();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~AbortOnDropHandle() { abort_if_held(); }

  asio::awaitable<TaskResult<T>> join() { return handle_.join(); }
  void abort() const { handle_.abort(); }
  bool is_finished() const { return handle_.is_finished(); }

 private:
  void abort_if_held() {
    if (handle_.holds_task()) handle_.abort();
  }
  JoinHandle<T> handle_;
};

namespace detail {

template <typename F>
using SpawnedValue = typename std::invoke_result_t<F&>::value_type;

template <typename F>
concept AwaitableFactory = std::invocable<F&> && requires {
  typename std::invoke_result_t<F&>::value_type;
  requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<SpawnedValue<F>>>;
};

// The callable is a parameter, so the frame owns it for as long as its coroutine runs.
template <typename F>
asio::awaitable<SpawnedValue<F>> call_owned(F fn) {
  co_return co_await fn();
}

}  // namespace detail

template <typename T>
JoinHandle<T> spawn(const Executor& executor, asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(executor);
  state->start(detail::run_task<T>(state, std::move(body)));
  return JoinHandle<T>(std::move(state));
}

// A task whose cancellation slot is bound to `call`'s event, which `body` arms (call_cancellation.hpp).
template <typename T>
JoinHandle<T> spawn(const Executor& executor, asio::awaitable<T> body, std::shared_ptr<CallCancellation> call) {
  auto state = std::make_shared<detail::TaskState<T>>(executor);
  state->cancel_on(std::move(call));
  state->start(detail::run_task<T>(state, std::move(body)));
  return JoinHandle<T>(std::move(state));
}

// Runs `fn()` (a coroutine, typically a capturing lambda) as a task that owns `fn` until it ends.
template <detail::AwaitableFactory F>
JoinHandle<detail::SpawnedValue<F>> spawn(const Executor& executor, F fn) {
  return spawn(executor, detail::call_owned(std::move(fn)));
}
template <detail::AwaitableFactory F>
JoinHandle<detail::SpawnedValue<F>> spawn(const Executor& executor, F fn, std::shared_ptr<CallCancellation> call) {
  return spawn(executor, detail::call_owned(std::move(fn)), std::move(call));
}

// On the shared runtime.
template <typename T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  return spawn(shared_runtime().executor(), std::move(body));
}
template <typename T>
JoinHandle<T> spawn(asio::awaitable<T> body, std::shared_ptr<CallCancellation> call) {
  return spawn(shared_runtime().executor(), std::move(body), std::move(call));
}
template <detail::AwaitableFactory F>
JoinHandle<detail::SpawnedValue<F>> spawn(F fn) {
  return spawn(shared_runtime().executor(), std::move(fn));
}

}  // namespace quorvantis::async
