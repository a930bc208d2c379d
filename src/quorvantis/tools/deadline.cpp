#include "quorvantis/tools/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::tools {

boost::asio::awaitable<bool> deadline_passed_or_stopped(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto waited = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !std::get<0>(waited);
}

std::optional<std::chrono::steady_clock::time_point> deadline_after_ms(std::uint64_t limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (limit_ms > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
}

}  // namespace quorvantis::tools
