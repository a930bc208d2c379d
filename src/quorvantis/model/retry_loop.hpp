#pragma once
// The retry loop of model calls: runs an operation, and after a retryable failure waits (exponential
// backoff without jitter, through an injectable sleeper) and tries again, until the policy's attempts
// are used up or the caller's cancellation token fires.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/model/event_stream_prepend.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/retry.hpp"

namespace quorvantis::model {

namespace asio = boost::asio;

// The timer of the retry loop and of run-loop waits; tests supply their own.
class ModelSleeper {
 public:
  virtual ~ModelSleeper() = default;
  virtual asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// Sleeps on the asynchronous runtime's timer. Stateless.
class RuntimeSleeper final : public ModelSleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;
};

inline constexpr std::string_view kRetryCancelledReason = "model request cancellation requested before retry";

// Waits `delay` unless the token is (or becomes) cancelled, which fails with the cancelled error.
// A zero delay returns at once without calling the sleeper.
asio::awaitable<std::expected<void, ModelError>> sleep_before_retry(std::chrono::nanoseconds delay,
                                                                    ModelSleeper& sleeper,
                                                                    const core::CancellationToken* token);

// One attempt of a type-erased operation; the loop itself lives in the .cpp file.
using RetryAttempt = std::function<asio::awaitable<std::expected<void, ModelError>>()>;
asio::awaitable<std::expected<void, ModelError>> retry_attempts(const RetryPolicy& policy,
                                                                ModelSleeper& sleeper,
                                                                const core::CancellationToken* token,
                                                                RetryAttempt attempt);

// Runs `operation` (a callable returning `asio::awaitable<std::expected<T, ModelError>>`) under the
// policy. Non-retryable errors pass through unchanged; the last retryable one comes back wrapped in a
// retries-exhausted error; a cancelled wait ends with the cancelled error.
template <class T, class Operation>
asio::awaitable<std::expected<T, ModelError>> retry_with_policy(const RetryPolicy& policy,
                                                                ModelSleeper& sleeper,
                                                                const core::CancellationToken* token,
                                                                Operation operation) {
  std::optional<T> value;
  auto outcome = co_await retry_attempts(policy, sleeper, token,
                                         [&]() -> asio::awaitable<std::expected<void, ModelError>> {
                                           auto result = co_await operation();
                                           if (!result) co_return base::forward_error(std::move(result));
                                           value.emplace(std::move(*result));
                                           co_return std::expected<void, ModelError>{};
                                         });
  if (!outcome) co_return base::forward_error(std::move(outcome));
  co_return std::move(*value);
}

inline constexpr std::string_view kEventStreamCancelledReason = "model event stream cancellation requested";

// Examines a freshly opened websocket stream for an early rate-limit failure before it is handed on:
// items are taken while the response is only being created, queued or in progress; a rate-limit
// event or a 429 error item fails the probe (so the retry loop can retry it like an HTTP 429), and
// anything else puts every taken item back, in order, and returns the stream.
asio::awaitable<std::expected<transport::ModelEventStream, ModelError>> probe_websocket_rate_limit(
    transport::ModelEventStream stream);

}  // namespace quorvantis::model
