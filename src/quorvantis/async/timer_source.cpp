#include "quorvantis/async/timer_source.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::async {

namespace {

class SteadyDeadlineTimer final : public DeadlineTimer {
 public:
  SteadyDeadlineTimer(const asio::any_io_executor& executor, Clock::time_point deadline)
      : timer_(executor, deadline) {}

  Clock::time_point deadline() const override { return timer_.expiry(); }
  bool is_ready() override { return Clock::now() >= timer_.expiry(); }
  asio::awaitable<void> ready() override {
    if (is_ready()) co_return;
    co_await timer_.async_wait(asio::use_awaitable);
  }
  void async_wait_ready(ReadyHandler handler) override {
    if (is_ready()) {
      const auto executor = handler.get_executor();
      asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(ErrorCode()); });
      return;
    }
    timer_.async_wait(std::move(handler));
  }

 private:
  asio::steady_timer timer_;
};

class SteadyTimerSource final : public TimerSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::unique_ptr<DeadlineTimer> timer_at(const asio::any_io_executor& executor, Clock::time_point deadline) override {
    return std::make_unique<SteadyDeadlineTimer>(executor, deadline);
  }
};

class ManualDeadlineTimer final : public DeadlineTimer {
 public:
  ManualDeadlineTimer(std::shared_ptr<ManualTimerSource::State> state, Clock::time_point deadline)
      : state_(std::move(state)), deadline_(deadline) {
    std::lock_guard lock(state_->mutex);
    ++state_->live_timers;
  }
  ~ManualDeadlineTimer() override {
    std::lock_guard lock(state_->mutex);
    --state_->live_timers;
  }
  ManualDeadlineTimer(const ManualDeadlineTimer&) = delete;
  ManualDeadlineTimer& operator=(const ManualDeadlineTimer&) = delete;

  Clock::time_point deadline() const override { return deadline_; }

 private:
  bool due() const { return state_->now >= deadline_; }

  template <typename Token>
  auto wait_for_advance(Token&& token) {
    return detail::async_wait_until(state_->mutex, state_->waiters, state_, [this] { return due(); },
                                    std::forward<Token>(token));
  }

 public:
  bool is_ready() override {
    std::lock_guard lock(state_->mutex);
    return due();
  }
  asio::awaitable<void> ready() override {
    // A wake-up only says that time moved; it may not have moved far enough.
    while (!is_ready()) co_await wait_for_advance(asio::use_awaitable);
  }
  void async_wait_ready(ReadyHandler handler) override { wait_for_advance(std::move(handler)); }

 private:
  std::shared_ptr<ManualTimerSource::State> state_;
  Clock::time_point deadline_;
};

}  // namespace

asio::awaitable<void> TimerSource::sleep_for(Clock::duration delay) {
  auto timer = timer_after(co_await asio::this_coro::executor, delay);
  co_await timer->ready();
}

std::shared_ptr<TimerSource> real_timers() {
  static const std::shared_ptr<TimerSource> source = std::make_shared<SteadyTimerSource>();
  return source;
}

ManualTimerSource::ManualTimerSource(std::shared_ptr<base::ManualClock> clock) : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
}

Clock::time_point ManualTimerSource::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::unique_ptr<DeadlineTimer> ManualTimerSource::timer_at(const asio::any_io_executor&, Clock::time_point deadline) {
  return std::make_unique<ManualDeadlineTimer>(state_, deadline);
}

void ManualTimerSource::advance(Clock::duration by) {
  std::lock_guard lock(state_->mutex);
  state_->now += by;
  if (state_->clock) state_->clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(by));
  state_->waiters.wake_all();
}

std::size_t ManualTimerSource::live_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->live_timers;
}

}  // namespace quorvantis::async
