#include "quorvantis/core/cancellation_race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/event.hpp"

namespace quorvantis::core {

boost::asio::awaitable<bool> token_cancelled_or_stopped(CancellationToken token) {
  if (token.is_cancelled()) co_return true;
  // The token's branch is its event; waiting on it directly lets a cancelled wait return.
  auto& event = static_cast<async::Event&>(token.branch());
  auto waited = co_await event.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)waited;
  co_return token.is_cancelled();
}

void unwind_cancelled_wait() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

boost::asio::awaitable<bool> race_cancellation(CancellationToken token, boost::asio::awaitable<void> operation) {
  if (token.is_cancelled()) co_return false;
  using namespace boost::asio::experimental::awaitable_operators;
  auto cancelled = token_cancelled_or_stopped(token);
  auto raced = co_await (std::move(operation) || std::move(cancelled));
  if (raced.index() == 1 && !std::get<1>(raced)) unwind_cancelled_wait();
  co_return raced.index() == 0 && !token.is_cancelled();
}

}  // namespace quorvantis::core
