#include "quorvantis/model/retry_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::model {
namespace {

ModelError cancelled_before_retry() { return ModelError::cancelled(std::string(kRetryCancelledReason)); }

}  // namespace

asio::awaitable<void> RuntimeSleeper::sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::expected<void, ModelError>> sleep_before_retry(std::chrono::nanoseconds delay,
                                                                     ModelSleeper& sleeper,
                                                                     const core::CancellationToken* token) {
  if (token != nullptr && token->is_cancelled()) co_return std::unexpected(cancelled_before_retry());
  if (delay <= std::chrono::nanoseconds::zero()) co_return std::expected<void, ModelError>{};
  if (token == nullptr) {
    co_await sleeper.sleep(delay);
    co_return std::expected<void, ModelError>{};
  }
  // The loser of the race is cancelled: a fired token drops the sleeper's wait.
  using namespace asio::experimental::awaitable_operators;
  const auto winner = co_await (sleeper.sleep(delay) || token->cancelled());
  if (winner.index() == 1) co_return std::unexpected(cancelled_before_retry());
  co_return std::expected<void, ModelError>{};
}

asio::awaitable<std::expected<void, ModelError>> retry_attempts(const RetryPolicy& policy, ModelSleeper& sleeper,
                                                                const core::CancellationToken* token,
                                                                RetryAttempt attempt) {
  const std::uint32_t limit = policy.attempt_limit();
  for (std::uint32_t number = 1;; ++number) {
    auto result = co_await attempt();
    if (result) co_return result;
    if (!should_retry_error(result.error(), policy)) co_return result;
    if (number >= limit) co_return std::unexpected(ModelError::retry_exhausted(number, std::move(result.error())));
    auto slept = co_await sleep_before_retry(duration_from_millis(policy.delay_ms_after(number)), sleeper, token);
    if (!slept) co_return slept;
  }
}

}  // namespace quorvantis::model
