#pragma once
// An asynchronous counting semaphore: acquiring suspends instead of blocking the thread, waiters
// get permits in arrival order, and a waiter that is cancelled leaves the queue without a permit.
// A permit is an RAII object: it goes back when the holder ends, however it ends.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async {

class SemaphorePermit;

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Completes holding one permit. Cancelled before a permit was handed over, it holds nothing.
  asio::awaitable<SemaphorePermit> acquire();
  std::optional<SemaphorePermit> try_acquire();
  std::size_t available_permits() const;

 private:
  friend class SemaphorePermit;
  struct State;
  std::shared_ptr<State> state_;
};

// One permit of a semaphore, given back when it is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)) {}
  SemaphorePermit& operator=(SemaphorePermit&&) = delete;
  ~SemaphorePermit();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Semaphore::State> state_;
};

}  // namespace quorvantis::async
