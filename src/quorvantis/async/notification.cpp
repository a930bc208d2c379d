#include "quorvantis/async/notification.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::async {

Notification::Registration Notification::register_waiter() const {
  std::lock_guard lock(state_->mutex);
  return Registration(state_, state_->raised);
}

void Notification::raise() const {
  std::lock_guard lock(state_->mutex);
  ++state_->raised;
  state_->waiters.wake_all();
}

bool Notification::Registration::is_raised() const {
  std::lock_guard lock(state_->mutex);
  return state_->raised != seen_;
}

void Notification::Registration::async_wait_ready(ReadyHandler handler) {
  auto& state = *state_;
  const auto seen = seen_;
  detail::async_wait_until(state.mutex, state.waiters, state_, [&state, seen] { return state.raised != seen; },
                           std::move(handler));
}

asio::awaitable<void> Notification::Registration::wait() const {
  auto state = state_;
  const auto seen = seen_;
  // A wake-up is always a raise after the registration: each one bumps the count.
  co_await detail::async_wait_until(state->mutex, state->waiters, state, [&state, seen] { return state->raised != seen; },
                                    asio::use_awaitable);
}

}  // namespace quorvantis::async
