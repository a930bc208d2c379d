#pragma once
// Bounded broadcast channels: every receiver gets every value sent after it subscribed. The channel
// keeps the last `capacity` values; a receiver that falls further behind loses the oldest ones and
// learns how many it missed. Sending never waits. The channel closes for receivers (after they
// have read what is left) when every sender is gone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async {

struct BroadcastRecvError {
  enum class Kind { lagged, closed, empty };
  Kind kind;
  // The number of values skipped (lagged).
  std::uint64_t missed = 0;
  bool operator==(const BroadcastRecvError&) const = default;
};

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> values;
  // The position of `values.front()`; positions count every value ever kept.
  std::uint64_t head = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  Waiters waiting;

  std::uint64_t tail() const { return head + values.size(); }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiting.wake_all();
  }

  // Offers `value` to every current receiver; false (and nothing kept) when there is none.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->values.push_back(std::move(value));
    if (state_->values.size() > state_->capacity) {
      state_->values.pop_front();
      ++state_->head;
    }
    state_->waiting.wake_all();
    return true;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  // Detached: reads as closed.
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail();
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, `lagged` (once, then reading resumes at the oldest kept value) or `closed`.
  asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    if (!state_) co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed});
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto result = take(*state);
        if (result || result.error().kind != BroadcastRecvError::Kind::empty) co_return result;
      }
      co_await detail::async_wait_until(
          state->mutex, state->waiting, state,
          [&s = *state, next = next_] { return next < s.tail() || next < s.head || s.senders == 0; },
          asio::use_awaitable);
    }
  }

  // As `recv` without waiting: `empty` when nothing is there yet.
  std::expected<T, BroadcastRecvError> try_recv() {
    if (!state_) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed});
    std::lock_guard lock(state_->mutex);
    return take(*state_);
  }

 private:
  std::expected<T, BroadcastRecvError> take(detail::BroadcastState<T>& s) {
    if (next_ < s.head) {
      const std::uint64_t missed = s.head - next_;
      next_ = s.head;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::lagged, missed});
    }
    if (next_ < s.tail()) {
      return s.values[static_cast<std::size_t>(next_++ - s.head)];
    }
    if (s.senders == 0) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed});
    return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::empty});
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// A channel keeping the last `capacity` values (at least 1) for its receivers.
template <typename T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace quorvantis::async
