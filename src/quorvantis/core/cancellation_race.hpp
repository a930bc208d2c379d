#pragma once
// The one way to run an operation against a cancellation token. The token is looked at first: a
// token already cancelled never starts the operation, and an operation that ends while the token
// fires counts as cancelled. Whichever loses the race is cancelled through Asio's per-operation
// cancellation and unwinds at its next suspension point; the operation has ended when the race
// returns.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quorvantis/core/cancellation_token.hpp"

namespace quorvantis::core {

// For a race (or a time limit) whose waiting side stopped without its cause: the race itself was
// cancelled, and it unwinds as any cancelled wait does.
[[noreturn]] void unwind_cancelled_wait();

namespace detail {

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> operation, std::optional<T>& out) {
  T value = co_await std::move(operation);
  out.emplace(std::move(value));
}

}  // namespace detail

// True when the operation ran to its end, false when the token won.
boost::asio::awaitable<bool> race_cancellation(CancellationToken token, boost::asio::awaitable<void> operation);

// The operation's value, or nothing when the token won. The token is taken by value: the race
// keeps its own handle on the shared flag.
template <class T>
boost::asio::awaitable<std::optional<T>> race_cancellation(CancellationToken token,
                                                           boost::asio::awaitable<T> operation) {
  std::optional<T> result;
  auto stored = detail::store_result(std::move(operation), result);
  const bool finished = co_await race_cancellation(std::move(token), std::move(stored));
  if (!finished) co_return std::nullopt;
  co_return result;
}

}  // namespace quorvantis::core
