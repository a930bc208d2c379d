#pragma once
// The cancellation token every run, model request and tool call carries. Copies share one flag:
// cancelling any copy cancels all of them, wakes every waiter once, and a wait begun afterwards
// completes at once.

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/event.hpp"

namespace quorvantis::core {

class CancellationToken {
 public:
  CancellationToken() = default;

  // Only the first call changes anything.
  void cancel() const { event_.set(); }
  bool is_cancelled() const { return event_.is_set(); }

  // Completes once the token is cancelled; cancellable like any wait. To run an operation
  // against the token, use `race_cancellation` (cancellation_race.hpp).
  boost::asio::awaitable<void> cancelled() const;

  // The token as a branch of `async::first_ready`, for waits over several sources at once.
  async::Branch& branch() { return event_; }

 private:
  async::Event event_;
};

}  // namespace quorvantis::core
