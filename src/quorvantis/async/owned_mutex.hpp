#pragma once
// A value behind an asynchronous mutex, shared by reference count, whose guard shares it too: the
// guard can be handed to a task that outlives the code that locked it.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/mutex.hpp"

namespace quorvantis::async {

template <typename T>
class SharedLockable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::move(other.owner_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class SharedLockable;
    explicit Guard(std::shared_ptr<SharedLockable> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<SharedLockable> owner_;
  };

  // Waiters get the lock in arrival order (the mutex's own rule).
  static asio::awaitable<Guard> lock(std::shared_ptr<SharedLockable> owner) {
    co_await owner->mutex_.lock();
    co_return Guard(std::move(owner));
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace quorvantis::async
