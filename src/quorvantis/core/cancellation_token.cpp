#include "quorvantis/core/cancellation_token.hpp"

namespace quorvantis::core {

namespace {

// The event is a parameter so that the coroutine frame holds its own copy: a wait made from a
// temporary token stays valid after the token is gone.
boost::asio::awaitable<void> wait_for(async::Event event) { co_await event.wait(); }

}  // namespace

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_for(event_); }

}  // namespace quorvantis::core
