#pragma once
// The one suspension mechanism of the async primitives: a list of parked completion handlers,
// guarded by the owning primitive's mutex. A parked operation is resumed once, either by the
// primitive (success) or by per-operation cancellation (operation_aborted). Waking carries no data:
// a woken operation re-checks the primitive's state under its mutex, so a cancelled or late wake-up
// never loses an item.

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace quorvantis::async {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Queues the handler on its executor; called at most once.
  virtual void resume(ErrorCode ec) = 0;

 private:
  friend class Waiters;
  bool linked_ = false;
  std::list<std::shared_ptr<Waiter>>::iterator position_;
};

template <typename Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : work_(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void resume(ErrorCode ec) override {
    // Never run the handler inline: the caller holds the primitive's mutex.
    auto work = std::move(work_);
    asio::post(work, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      asio::get_associated_executor(std::declval<Handler&>(), asio::system_executor()),
      asio::execution::outstanding_work.tracked))>;
  WorkExecutor work_;
  Handler handler_;
};

// Not thread-safe by itself: every member runs under the owner's mutex.
class Waiters {
 public:
  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  bool empty() const { return list_.empty(); }
  // Resumes the oldest parked operation; false when none is parked.
  bool wake_one(ErrorCode ec = {});
  void wake_all(ErrorCode ec = {});

  // Parks `handler` with no cancellation hook: the owner lets it go with `release`. Cheaper than a
  // cancellable park for a watcher whose own end, not a cancellation, ends the wait.
  template <typename Handler>
  std::shared_ptr<Waiter> watch(Handler handler) {
    auto waiter = std::make_shared<HandlerWaiter<Handler>>(std::move(handler));
    link(waiter);
    return waiter;
  }
  // Unparks a watch without resuming it; false when it was resumed already.
  bool release(Waiter& waiter) { return unlink(waiter); }

  // Parks `handler`. Its cancellation hook locks `mutex` and keeps `owner` (the primitive's shared
  // state, which holds this list and that mutex) alive.
  template <typename Handler>
  void park(Handler handler, std::mutex& mutex, std::shared_ptr<const void> owner) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<HandlerWaiter<Handler>>(std::move(handler));
    link(waiter);
    if (slot.is_connected()) {
      slot.assign([this, &mutex, owner = std::move(owner),
                   weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        // Once the handler is resumed, another thread can finish the operation and reuse or free
        // its cancellation slot, destroying this hook and the `owner` it holds while the hook still
        // runs. So the hook holds the state in a local, resumes last, outside the lock, and touches
        // none of its captures after that.
        const std::shared_ptr<const void> keep = owner;
        Waiters& waiters = *this;
        std::shared_ptr<Waiter> parked;
        {
          std::lock_guard lock(mutex);
          parked = weak.lock();
          if (!parked || !waiters.unlink(*parked)) return;
        }
        parked->resume(asio::error::operation_aborted);
      });
    }
  }

 private:
  void link(std::shared_ptr<Waiter> waiter);
  bool unlink(Waiter& waiter);

  std::list<std::shared_ptr<Waiter>> list_;
};

// The asynchronous operation "wait until `ready()` holds": completes at once when it already holds,
// else parks on `waiters` until woken (the caller re-checks) or cancelled. `ready` runs under `mutex`.
template <typename Token, typename Ready>
auto async_wait_until(std::mutex& mutex, Waiters& waiters, std::shared_ptr<const void> owner, Ready ready,
                      Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode)>(
      [&mutex, &waiters, owner = std::move(owner), ready = std::move(ready)](auto handler) mutable {
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          auto executor = asio::get_associated_executor(handler, asio::system_executor());
          asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(ErrorCode()); });
          return;
        }
        waiters.park(std::move(handler), mutex, std::move(owner));
      },
      token);
}

}  // namespace detail
}  // namespace quorvantis::async
