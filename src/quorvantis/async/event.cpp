#include "quorvantis/async/event.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::async {

bool Event::set() const {
  // The flag is set before anyone is woken and read again under the mutex by a parking waiter, so a
  // wait that races with `set` either sees the flag or is parked before the wake-up.
  if (state_->flag.exchange(true, std::memory_order_acq_rel)) return false;
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all();
  return true;
}

void Event::unwatch(const Watch& watch) const {
  if (!watch) return;
  std::lock_guard lock(state_->mutex);
  state_->waiters.release(*watch);
}

asio::awaitable<void> Event::wait() const {
  if (is_set()) co_return;
  co_await async_wait(asio::use_awaitable);
}

}  // namespace quorvantis::async
