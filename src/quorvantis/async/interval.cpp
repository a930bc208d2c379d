#include "quorvantis/async/interval.hpp"

#include <boost/asio/post.hpp>

namespace quorvantis::async {

namespace asio = boost::asio;

namespace {
constexpr auto kPunctual = std::chrono::milliseconds(5);
}  // namespace

Clock::time_point next_tick(MissedTicks policy, Clock::time_point due, Clock::time_point now, Clock::duration period) {
  if (now <= due + kPunctual) return due + period;
  switch (policy) {
    case MissedTicks::skip:
      return now + period - (now - due) % period;
    case MissedTicks::delay:
      return now + period;
  }
  return now + period;
}

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period, MissedTicks policy,
                   std::shared_ptr<TimerSource> timers)
    : executor_(executor), timers_(std::move(timers)), period_(period), policy_(policy), due_(timers_->now()) {}

bool Interval::is_ready() { return timers_->now() >= due_; }

DeadlineTimer& Interval::timer_until_due() {
  if (!timer_ || timer_->deadline() != due_) timer_ = timers_->timer_at(executor_, due_);
  return *timer_;
}

asio::awaitable<void> Interval::ready() {
  if (is_ready()) co_return;
  co_await timer_until_due().ready();
}

void Interval::async_wait_ready(ReadyHandler handler) {
  if (is_ready()) {
    const auto executor = handler.get_executor();
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
    return;
  }
  timer_until_due().async_wait_ready(std::move(handler));
}

void Interval::reset_after(Clock::duration delay) { due_ = timers_->now() + delay; }

asio::awaitable<Clock::time_point> Interval::tick() {
  if (!is_ready()) co_await ready();
  Clock::time_point due = due_;
  due_ = next_tick(policy_, due, timers_->now(), period_);
  co_return due;
}

}  // namespace quorvantis::async
