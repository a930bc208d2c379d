#pragma once
// Bounded multi-producer, single-consumer channels. Senders are copyable; the channel closes for
// the receiver when every sender is gone, and for senders when the receiver closes it or is
// destroyed (waiting senders are woken then). Items already queued can still be received after
// the last sender left.

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/select.hpp"
#include "quorvantis/async/waiters.hpp"

namespace quorvantis::async {

// A value that could not be sent, handed back.
template <typename T>
struct SendError {
  T value;
};

template <typename T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;  // by the receiver
  Waiters receivers;    // the receiver waiting for an item or the end
  Waiters senders_waiting;

  bool has_space() const { return closed || queue.size() < capacity; }
  bool receivable() const { return !queue.empty() || closed || senders == 0; }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receivers.wake_all();
  }

  // Queues `value` when there is room, without waiting.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
    if (state_->queue.size() >= state_->capacity) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
    }
    push(std::move(value));
    return {};
  }

  // Queues `value`, waiting for room; fails when the receiver closed the channel.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return std::unexpected(SendError<T>{std::move(value)});
        if (state->queue.size() < state->capacity) {
          push(std::move(value));
          co_return std::expected<void, SendError<T>>();
        }
      }
      co_await detail::async_wait_until(state->mutex, state->senders_waiting, state,
                                        [&s = *state] { return s.has_space(); }, asio::use_awaitable);
    }
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  void push(T value) const {
    state_->queue.push_back(std::move(value));
    state_->receivers.wake_one();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver final : public Branch {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close_and_drain();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() override { close_and_drain(); }

  // The next item; empty once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto item = pop(*state)) co_return item;
        if (state->closed || state->senders == 0) co_return std::nullopt;
      }
      co_await detail::async_wait_until(state->mutex, state->receivers, state,
                                        [&s = *state] { return s.receivable(); }, asio::use_awaitable);
    }
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop(*state_);
  }

  // Refuses further items and wakes waiting senders; queued items stay receivable.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->senders_waiting.wake_all();
  }

  // Ready when an item is queued or the channel has ended.
  bool is_ready() override {
    std::lock_guard lock(state_->mutex);
    return state_->receivable();
  }
  asio::awaitable<void> ready() override { co_await wait_receivable(asio::use_awaitable); }
  void async_wait_ready(ReadyHandler handler) override { wait_receivable(std::move(handler)); }

 private:
  // The wait keeps the state alive, not this receiver.
  template <class Token>
  auto wait_receivable(Token&& token) {
    auto& state = *state_;
    return detail::async_wait_until(state.mutex, state.receivers, state_,
                                    [&state] { return state.receivable(); }, std::forward<Token>(token));
  }

  static std::optional<T> pop(detail::ChannelState<T>& state) {
    if (state.queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(state.queue.front()));
    state.queue.pop_front();
    state.senders_waiting.wake_one();
    return item;
  }
  void close_and_drain() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->senders_waiting.wake_all();
      dropped.swap(state_->queue);
    }
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding up to `capacity` items; 0 is raised to 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvantis::async
