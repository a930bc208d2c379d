#pragma once
// A set of spawned tasks whose outcomes are taken in completion order. Dropping the set cancels the
// tasks that still run (unlike a dropped `JoinHandle`, which detaches its task).

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvantis/async/task.hpp"

namespace quorvantis::async {

template <typename T>
class JoinSet final : public Branch {
 public:
  JoinSet() : shared_(std::make_shared<Shared>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() override { abort_all(); }

  void spawn(const Executor& executor, asio::awaitable<T> body) { spawn(executor, std::move(body), nullptr); }
  // A task whose cancellation slot is bound to `call`'s event, which `body` arms (call_cancellation.hpp).
  void spawn(const Executor& executor, asio::awaitable<T> body, std::shared_ptr<CallCancellation> call) {
    auto state = std::make_shared<detail::TaskState<T>>(executor);
    if (call) state->cancel_on(std::move(call));
    typename std::list<std::shared_ptr<detail::TaskState<T>>>::iterator position;
    {
      std::lock_guard lock(shared_->mutex);
      position = shared_->running.insert(shared_->running.end(), state);
    }
    state->on_finish = [weak = std::weak_ptr<Shared>(shared_), position] {
      if (auto shared = weak.lock()) {
        std::lock_guard lock(shared->mutex);
        shared->finished.push_back(std::move(*position));
        shared->running.erase(position);
        shared->waiters.wake_all();
      }
    };
    state->start(detail::run_task<T>(state, std::move(body)));
  }
  void spawn(asio::awaitable<T> body) { spawn(shared_runtime().executor(), std::move(body)); }
  void spawn(asio::awaitable<T> body, std::shared_ptr<CallCancellation> call) {
    spawn(shared_runtime().executor(), std::move(body), std::move(call));
  }
  // Runs `fn()` as a task that owns `fn` until it ends.
  template <detail::AwaitableFactory F>
    requires std::same_as<detail::SpawnedValue<F>, T>
  void spawn(const Executor& executor, F fn) {
    spawn(executor, detail::call_owned(std::move(fn)));
  }
  template <detail::AwaitableFactory F>
    requires std::same_as<detail::SpawnedValue<F>, T>
  void spawn(F fn) {
    spawn(shared_runtime().executor(), std::move(fn));
  }

  // Tasks not yet taken, running or finished.
  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running.size() + shared_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // The outcome of the next task to end; empty when the set holds no task.
  asio::awaitable<std::optional<TaskResult<T>>> join_next() {
    auto shared = shared_;
    co_await detail::async_wait_until(shared->mutex, shared->waiters, shared,
                                      [&s = *shared] { return s.ready(); }, asio::use_awaitable);
    co_return try_join_next();
  }
  std::optional<TaskResult<T>> try_join_next() {
    std::shared_ptr<detail::TaskState<T>> task;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->finished.empty()) return std::nullopt;
      task = std::move(shared_->finished.front());
      shared_->finished.pop_front();
    }
    return task->take();
  }

  void abort_all() {
    std::lock_guard lock(shared_->mutex);
    for (auto& task : shared_->running) task->abort();
  }

  // Ready when a task has ended or the set is empty.
  bool is_ready() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->ready();
  }
  asio::awaitable<void> ready() override { co_await wait_ready(asio::use_awaitable); }
  void async_wait_ready(ReadyHandler handler) override { wait_ready(std::move(handler)); }

 private:
  // The wait keeps the shared state alive, not this set.
  template <class Token>
  auto wait_ready(Token&& token) {
    auto& shared = *shared_;
    return detail::async_wait_until(shared.mutex, shared.waiters, shared_,
                                    [&shared] { return shared.ready(); }, std::forward<Token>(token));
  }

  struct Shared {
    std::mutex mutex;
    std::list<std::shared_ptr<detail::TaskState<T>>> running;
    std::deque<std::shared_ptr<detail::TaskState<T>>> finished;
    detail::Waiters waiters;
    bool ready() const { return !finished.empty() || running.empty(); }
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvantis::async
