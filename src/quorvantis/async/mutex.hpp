#pragma once
// An asynchronous mutex: waiting for it suspends instead of blocking the thread, waiters get it in
// arrival order, and a waiter that is cancelled leaves the queue. `Mutex<T>` guards a value.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async {

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes holding the lock. Cancelled before it was handed over, it holds nothing.
  asio::awaitable<void> lock();
  bool try_lock();
  void unlock();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

template <typename T>
class Mutex;

template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard() {
    if (mutex_) mutex_->raw_.unlock();
  }
  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* mutex) : mutex_(mutex) {}
  Mutex<T>* mutex_;
};

template <typename T = std::monostate>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  asio::awaitable<MutexGuard<T>> lock() {
    co_await raw_.lock();
    co_return MutexGuard<T>(this);
  }
  std::optional<MutexGuard<T>> try_lock() {
    if (!raw_.try_lock()) return std::nullopt;
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;
  AsyncMutex raw_;
  T value_{};
};

}  // namespace quorvantis::async
