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
