#include "quorvantis/async/mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::async {

namespace asio = boost::asio;

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  detail::Waiters waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<void> AsyncMutex::lock() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked && state->waiters.empty()) {
      state->locked = true;
      co_return;
    }
  }
  // Parked waiters are resumed one at a time by `unlock`, which keeps the mutex locked for them:
  // the lock passes straight to the oldest waiter. A parked waiter that is cancelled is removed
  // before it can be chosen; one resumed after its cancellation still receives the lock, and its
  // caller's unwinding releases it.
  co_await detail::async_wait_until(
      state->mutex, state->waiters, state,
      [&s = *state] {
        if (!s.locked && s.waiters.empty()) {
          s.locked = true;
          return true;
        }
        return false;
      },
      asio::use_awaitable);
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return false;
  state_->locked = true;
  return true;
}

void AsyncMutex::unlock() {
  std::lock_guard lock(state_->mutex);
  // Stays locked when a waiter is resumed: it now holds the lock.
  if (!state_->waiters.wake_one()) state_->locked = false;
}

}  // namespace quorvantis::async
