#include "quorvantis/async/select.hpp"

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::async {

namespace asio = boost::asio;

namespace detail {

// One wait of `first_ready` on several branches: each branch's wait gets a cancellation signal of its
// own; the first to end cancels the others, and the race completes once all of them have ended, so no
// branch is still waited on when the caller goes on.
class Race {
 public:
  Race(asio::any_io_executor executor, std::size_t waits)
      : executor_(std::move(executor)), signals_(waits), outstanding_(waits) {}
  virtual ~Race() = default;

  const asio::any_io_executor& executor() const { return executor_; }
  asio::cancellation_slot slot(std::size_t index) { return signals_[index].slot(); }

  void ended(std::size_t index) {
    if (!decided_.exchange(true, std::memory_order_acq_rel)) cancel_all(asio::cancellation_type::terminal, index);
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) complete();
  }

 protected:
  // Every wait but the one at `except`.
  void cancel_all(asio::cancellation_type type, std::size_t except = SIZE_MAX) {
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      if (i != except) signals_[i].emit(type);
    }
  }

 private:
  virtual void complete() = 0;

  asio::any_io_executor executor_;
  std::vector<asio::cancellation_signal> signals_;
  std::atomic<std::size_t> outstanding_;
  std::atomic<bool> decided_{false};
};

}  // namespace detail

ReadyHandler::executor_type ReadyHandler::get_executor() const noexcept { return race_->executor(); }

ReadyHandler::cancellation_slot_type ReadyHandler::get_cancellation_slot() const noexcept {
  return race_->slot(index_);
}

void ReadyHandler::operator()(boost::system::error_code) {
  auto race = std::move(race_);
  race->ended(index_);
}

namespace {

class ThreadRandom final : public RandomSource {
 public:
  std::size_t below(std::size_t bound) override {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_);
  }

 private:
  std::minstd_rand engine_{std::random_device{}()};
};

std::optional<std::size_t> look(std::span<Branch* const> branches, RandomSource& random) {
  std::size_t start = random.below(branches.size());
  for (std::size_t step = 0; step < branches.size(); ++step) {
    std::size_t index = (start + step) % branches.size();
    if (branches[index] && branches[index]->is_ready()) return index;
  }
  return std::nullopt;
}

// The race that resumes `handler` when it completes; a cancelled `first_ready` cancels every wait.
template <typename Handler>
class RaceWith final : public detail::Race {
 public:
  RaceWith(asio::any_io_executor executor, std::size_t waits, Handler handler)
      : Race(std::move(executor), waits), handler_(std::move(handler)) {}

  void follow_outer_cancellation(const std::shared_ptr<RaceWith>& self) {
    outer_slot_ = asio::get_associated_cancellation_slot(handler_);
    if (!outer_slot_.is_connected()) return;
    outer_slot_.assign([weak = std::weak_ptr<RaceWith>(self)](asio::cancellation_type type) {
      if (auto race = weak.lock()) race->cancel_all(type);
    });
  }

 private:
  void complete() override {
    if (outer_slot_.is_connected()) outer_slot_.clear();
    asio::dispatch(std::move(handler_));
  }

  asio::cancellation_slot outer_slot_;
  Handler handler_;
};

// Waits on every switched-on branch until the first of them wakes.
struct StartRace {
  std::span<Branch* const> branches;
  std::size_t on;
  asio::any_io_executor executor;

  template <typename Handler>
  void operator()(Handler&& handler) const {
    auto race = std::make_shared<RaceWith<std::decay_t<Handler>>>(executor, on, std::forward<Handler>(handler));
    race->follow_outer_cancellation(race);
    std::size_t index = 0;
    for (Branch* branch : branches) {
      if (branch) branch->async_wait_ready(ReadyHandler(race, index++));
    }
  }
};

}  // namespace

RandomSource& thread_random() {
  thread_local ThreadRandom random;
  return random;
}

asio::awaitable<std::optional<std::size_t>> first_ready(std::span<Branch* const> branches, RandomSource& random) {
  std::size_t on = 0;
  Branch* last_on = nullptr;
  for (Branch* branch : branches) {
    if (!branch) continue;
    ++on;
    last_on = branch;
  }
  if (on == 0) co_return std::nullopt;

  const auto executor = co_await asio::this_coro::executor;
  bool yielded = false;
  for (;;) {
    if (auto index = look(branches, random)) co_return index;
    // A single branch is simply waited on: there is nothing to race it against.
    if (on == 1) {
      co_await last_on->ready();
      continue;
    }
    // Work already queued here often makes a branch ready (a task spawned just before the wait): let
    // it run once before parking on every branch, which costs far more than a look.
    if (!yielded) {
      yielded = true;
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    // Park on every switched-on branch; the first readiness cancels the other waits, which only
    // stop waiting. Then look again from a fresh random start.
    StartRace race{branches, on, executor};  // named: a temporary in the co_await would be destroyed twice
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(race, asio::use_awaitable);
  }
}

}  // namespace quorvantis::async
