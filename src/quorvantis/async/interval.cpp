#include "quorvantis/async/interval.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period, MissedTicks policy)
    : executor_(executor), period_(period), policy_(policy), due_(Clock::now()) {}

bool Interval::is_ready() { return Clock::now() >= due_; }

asio::steady_timer& Interval::timer_until_due() {
  if (!timer_) timer_.emplace(executor_);
  timer_->expires_at(due_);
  return *timer_;
}

asio::awaitable<boost::system::error_code> Interval::wait_due() {
  if (is_ready()) co_return boost::system::error_code{};
  auto waited = co_await timer_until_due().async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(waited);
}

asio::awaitable<void> Interval::ready() {
  auto error = co_await wait_due();
  if (error) throw boost::system::system_error(error);
}

void Interval::async_wait_ready(ReadyHandler handler) {
  if (is_ready()) {
    const auto executor = handler.get_executor();
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
    return;
  }
  timer_until_due().async_wait(std::move(handler));
}

asio::awaitable<Clock::time_point> Interval::tick() {
  if (!is_ready()) co_await ready();
  Clock::time_point due = due_;
  due_ = next_tick(policy_, due, Clock::now(), period_);
  co_return due;
}

}  // namespace quorvantis::async
