#include "quorvantis/core/cancellation_race.hpp"

namespace quorvantis::core {

boost::asio::awaitable<bool> race_cancellation(CancellationToken token, boost::asio::awaitable<void> operation) {
  if (token.is_cancelled()) co_return false;
  using namespace boost::asio::experimental::awaitable_operators;
  auto cancelled = token.cancelled();
  auto raced = co_await (std::move(operation) || std::move(cancelled));
  co_return raced.index() == 0 && !token.is_cancelled();
}

}  // namespace quorvantis::core
