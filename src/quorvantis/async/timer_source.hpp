#pragma once
// Where timed waits take their time from: sleeps, deadlines and grace periods ask a timer source
// instead of the executor's clock, so a test can hand a run a manual source and move its time by
// hand instead of sleeping. Time is steady time. A timer is a `Branch`, so a wait can race it
// against a task or a channel with `first_ready`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/select.hpp"
#include "quorvantis/async/waiters.hpp"
#include "quorvantis/base/time.hpp"

namespace quorvantis::async {

using Clock = std::chrono::steady_clock;

// Due once the source's time reaches its deadline. A cancelled `ready()` throws, as any cancelled
// wait does.
class DeadlineTimer : public Branch {
 public:
  virtual Clock::time_point deadline() const = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;

  virtual Clock::time_point now() const = 0;
  // A timer due at `deadline`; its waits complete on their own executors, `executor` serves a
  // source that needs one for its timers.
  virtual std::unique_ptr<DeadlineTimer> timer_at(const boost::asio::any_io_executor& executor,
                                                  Clock::time_point deadline) = 0;

  std::unique_ptr<DeadlineTimer> timer_after(const boost::asio::any_io_executor& executor, Clock::duration delay) {
    return timer_at(executor, now() + delay);
  }
  boost::asio::awaitable<void> sleep_for(Clock::duration delay);
};

// The steady clock and the executor's timers; one source serves every caller.
std::shared_ptr<TimerSource> real_timers();

// Time moves only by `advance`, which fires every timer then due. An attached `base::ManualClock`
// is moved along by the same amount, so wall-clock readings agree with the timers.
class ManualTimerSource final : public TimerSource {
 public:
  explicit ManualTimerSource(std::shared_ptr<base::ManualClock> clock = nullptr);

  Clock::time_point now() const override;
  std::unique_ptr<DeadlineTimer> timer_at(const boost::asio::any_io_executor& executor,
                                          Clock::time_point deadline) override;

  void advance(Clock::duration by);
  // Timers made and not yet dropped: how a test learns that a waiter has set its timer.
  std::size_t live_timers() const;

  struct State {
    mutable std::mutex mutex;
    detail::Waiters waiters;
    Clock::time_point now{};
    std::size_t live_timers = 0;
    std::shared_ptr<base::ManualClock> clock;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvantis::async
