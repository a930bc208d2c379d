#include "quorvantis/core/cancellation_token.hpp"

namespace quorvantis::core {

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  // The event is copied so the wait does not depend on this token object outliving it.
  async::Event event = event_;
  co_await event.wait();
}

}  // namespace quorvantis::core
