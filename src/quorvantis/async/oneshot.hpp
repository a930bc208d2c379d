#pragma once
// One-shot replies: one value from one sender to one receiver. `send` reports whether the receiver
// still exists; the receiver learns when the sender went away without sending.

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

// The sender went away without sending.
struct OneshotClosed {};

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waiters waiters;
  bool ready() const { return value.has_value() || !sender_alive; }
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value`; hands it back when the receiver is gone. Consumes the sender.
  std::expected<void, T> send(T value) {
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver final : public Branch {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotReceiver() override { close(); }

  asio::awaitable<std::expected<T, OneshotClosed>> recv() {
    auto state = state_;
    co_await detail::async_wait_until(state->mutex, state->waiters, state, [&s = *state] { return s.ready(); },
                                      asio::use_awaitable);
    co_return take(*state);
  }
  // The value when it has arrived; `OneshotClosed` when it never will; empty while pending.
  std::optional<std::expected<T, OneshotClosed>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->ready()) return std::nullopt;
    return take_locked(*state_);
  }

  // The sender's `send` fails from now on.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  bool is_ready() override {
    std::lock_guard lock(state_->mutex);
    return state_->ready();
  }
  asio::awaitable<void> ready() override { co_await wait_ready(asio::use_awaitable); }
  void async_wait_ready(ReadyHandler handler) override { wait_ready(std::move(handler)); }

 private:
  // The wait keeps the state alive, not this receiver.
  template <class Token>
  auto wait_ready(Token&& token) {
    auto& state = *state_;
    return detail::async_wait_until(state.mutex, state.waiters, state_, [&state] { return state.ready(); },
                                    std::forward<Token>(token));
  }

  static std::expected<T, OneshotClosed> take(detail::OneshotState<T>& state) {
    std::lock_guard lock(state.mutex);
    return take_locked(state);
  }
  static std::expected<T, OneshotClosed> take_locked(detail::OneshotState<T>& state) {
    if (!state.value) return std::unexpected(OneshotClosed{});
    std::expected<T, OneshotClosed> value(std::move(*state.value));
    state.value.reset();
    return value;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvantis::async
