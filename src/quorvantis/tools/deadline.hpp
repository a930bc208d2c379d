#pragma once
// Running a step under a time limit given in milliseconds. The deadline is fixed once, when the
// step is about to start; a deadline the clock cannot represent means no limit. When it passes,
// the step is cancelled and unwinds at its next suspension point.
//
// Include this header only where a limit is applied: it pulls in Asio's awaitable operators.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/core/cancellation_race.hpp"

namespace quorvantis::tools {

// now + limit, or none when that does not fit the clock.
std::optional<std::chrono::steady_clock::time_point> deadline_after_ms(std::uint64_t limit_ms);

// The timer's side of a limit: true once the deadline passed; false when the wait was cancelled
// first (the step won, or the whole limit was cancelled), without throwing.
boost::asio::awaitable<bool> deadline_passed_or_stopped(std::chrono::steady_clock::time_point deadline);

// The step's value, or none when the limit passed first. Without a limit (or an unrepresentable
// one) the step simply runs.
template <class T>
boost::asio::awaitable<std::optional<T>> within_limit(boost::asio::awaitable<T> step,
                                                      std::optional<std::uint64_t> limit_ms) {
  const auto deadline = limit_ms ? deadline_after_ms(*limit_ms) : std::nullopt;
  // Results and operands are named locals: GCC 12 can destroy a temporary of a co_await
  // expression twice.
  if (!deadline) {
    T value = co_await std::move(step);
    co_return std::optional<T>(std::move(value));
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto timer = deadline_passed_or_stopped(*deadline);
  auto raced = co_await (std::move(step) || std::move(timer));
  if (raced.index() == 1 && !std::get<1>(raced)) core::unwind_cancelled_wait();
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

}  // namespace quorvantis::tools
