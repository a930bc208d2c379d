#pragma once
// A wake-all notification for "something changed, look again": a waiter registers first, then
// reads the state it cares about, then waits. A raise wakes the registrations made before it, also
// one whose wait begins only after the raise, and none made after it. Thread-safe; copies share
// one notification. A registration is a `Branch`, so a wait can race it against a timer.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/select.hpp"
#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async {

class Notification {
  struct State {
    std::mutex mutex;
    std::uint64_t raised = 0;
    detail::Waiters waiters;
  };

 public:
  // One registration; waiting on it completes once the notification was raised after it was made.
  class Registration final : public Branch {
   public:
    bool is_raised() const;
    // Cancellable.
    asio::awaitable<void> wait() const;

    bool is_ready() override { return is_raised(); }
    asio::awaitable<void> ready() override { return wait(); }
    void async_wait_ready(ReadyHandler handler) override;

   private:
    friend class Notification;
    Registration(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  Notification() : state_(std::make_shared<State>()) {}

  Registration register_waiter() const;
  // Wakes the registrations made so far. Call it after releasing the lock of the state that
  // changed, so a woken waiter does not block on it at once.
  void raise() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvantis::async
