#include "quorvantis/async/semaphore.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::async {

struct Semaphore::State {
  std::mutex mutex;
  std::size_t available = 0;
  detail::Waiters waiters;
};

SemaphorePermit::~SemaphorePermit() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // With a waiter parked, the permit passes to it instead of going back to the count.
  if (!state_->waiters.wake_one()) ++state_->available;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  auto state = state_;
  // A permit goes straight from `release` to the oldest parked waiter, so a waiter that is woken
  // owns one already. A parked waiter that is cancelled is removed before it can be chosen; one
  // woken just before its cancellation still receives its permit and gives it back as it unwinds.
  co_await detail::async_wait_until(
      state->mutex, state->waiters, state,
      [&s = *state] {
        if (s.available > 0 && s.waiters.empty()) {
          --s.available;
          return true;
        }
        return false;
      },
      asio::use_awaitable);
  co_return SemaphorePermit(state);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->available;
  return SemaphorePermit(state_);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace quorvantis::async
