#pragma once
// Interval timers: the first tick is due at once, then one every period. A tick that comes late
// (the owner was busy) is handled by the missed-tick policy instead of being made up in a burst.
// An interval belongs to one coroutine. Its time comes from a timer source, so a test can drive it
// with a manual one.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/select.hpp"
#include "quorvantis/async/timer_source.hpp"

namespace quorvantis::async {

enum class MissedTicks {
  skip,   // the next tick stays on the period's grid: the missed ones are dropped
  delay,  // the next tick comes one full period after the late one
};

// When the tick after the one due at `due`, observed at `now`, is due. A tick observed within a few
// milliseconds of its time counts as punctual, so timer jitter does not shift the grid.
Clock::time_point next_tick(MissedTicks policy, Clock::time_point due, Clock::time_point now, Clock::duration period);

class Interval final : public Branch {
 public:
  Interval(const boost::asio::any_io_executor& executor, Clock::duration period, MissedTicks policy,
           std::shared_ptr<TimerSource> timers = real_timers());

  // Waits for the next tick and returns when it was due.
  boost::asio::awaitable<Clock::time_point> tick();

  // Ready when the next tick is due; waiting for that consumes nothing.
  bool is_ready() override;
  boost::asio::awaitable<void> ready() override;
  void async_wait_ready(ReadyHandler handler) override;

  Clock::duration period() const { return period_; }
  // The next tick comes `delay` from now, whenever it was due; the period goes on from there.
  void reset_after(Clock::duration delay);

 private:
  // The timer of the due time, made by the first wait that needs it (a ready tick needs none).
  DeadlineTimer& timer_until_due();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<TimerSource> timers_;
  std::unique_ptr<DeadlineTimer> timer_;
  Clock::duration period_;
  MissedTicks policy_;
  Clock::time_point due_;
};

}  // namespace quorvantis::async
