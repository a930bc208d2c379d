#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async::detail {

void Waiters::link(std::shared_ptr<Waiter> waiter) {
  Waiter& ref = *waiter;
  ref.position_ = list_.insert(list_.end(), std::move(waiter));
  ref.linked_ = true;
}

bool Waiters::unlink(Waiter& waiter) {
  if (!waiter.linked_) return false;
  waiter.linked_ = false;
  list_.erase(waiter.position_);
  return true;
}

bool Waiters::wake_one(ErrorCode ec) {
  if (list_.empty()) return false;
  std::shared_ptr<Waiter> waiter = std::move(list_.front());
  list_.pop_front();
  waiter->linked_ = false;
  waiter->resume(ec);
  return true;
}

void Waiters::wake_all(ErrorCode ec) {
  while (wake_one(ec)) {
  }
}

}  // namespace quorvantis::async::detail
