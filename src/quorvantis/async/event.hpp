#pragma once
// A one-shot, thread-safe latch: set once, every waiter wakes; a wait begun after `set` completes
// at once. The shared state behind cancellation tokens and done-notifications.

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/select.hpp"
#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async {

class Event final : public Branch {
 public:
  Event() : state_(std::make_shared<State>()) {}

  // Sets the latch. Only the call that changes it wakes the waiters; returns whether it did.
  bool set() const;
  bool is_set() const { return state_->flag.load(std::memory_order_acquire); }

  // Completes once the latch is set; cancellable.
  asio::awaitable<void> wait() const;

  template <typename Token>
  auto async_wait(Token&& token) const {
    auto& state = *state_;
    return detail::async_wait_until(
        state.mutex, state.waiters, state_, [&state] { return state.flag.load(std::memory_order_acquire); },
        std::forward<Token>(token));
  }

  // A watch on the latch: `handler` (given an executor to run on) is posted once the latch is set,
  // at once when it already is, unless `unwatch` let it go first. For a watcher that ends the wait
  // itself, it costs less than a cancellable `async_wait`: no cancellation hook, nothing run on release.
  using Watch = std::shared_ptr<detail::Waiter>;
  template <typename Handler>
  Watch watch(Handler handler) const {
    std::unique_lock lock(state_->mutex);
    if (!is_set()) return state_->waiters.watch(std::move(handler));
    lock.unlock();
    auto executor = asio::get_associated_executor(handler, asio::system_executor());
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(ErrorCode()); });
    return nullptr;
  }
  void unwatch(const Watch& watch) const;

  bool is_ready() override { return is_set(); }
  asio::awaitable<void> ready() override { return wait(); }
  void async_wait_ready(ReadyHandler handler) override { async_wait(std::move(handler)); }

 private:
  struct State {
    std::atomic<bool> flag{false};
    std::mutex mutex;
    detail::Waiters waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvantis::async
