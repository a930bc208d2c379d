#include "quorvantis/model/retry_loop.hpp"

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/core/cancellation_race.hpp"

namespace quorvantis::model {
namespace {

ModelError cancelled_before_retry() { return ModelError::cancelled(std::string(kRetryCancelledReason)); }
ModelError stream_cancelled() { return ModelError::cancelled(std::string(kEventStreamCancelledReason)); }

// Events that come before the response says anything: keep looking past them.
bool is_preamble_event(const base::Json& event) {
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  return text == "response.created" || text == "response.queued" || text == "response.in_progress";
}

}  // namespace

asio::awaitable<void> RuntimeSleeper::sleep(std::chrono::nanoseconds duration) {
  co_await async::sleep_for(duration);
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
  // A fired token drops the sleeper's wait.
  const bool slept = co_await core::race_cancellation(*token, sleeper.sleep(delay));
  if (!slept) co_return std::unexpected(cancelled_before_retry());
  co_return std::expected<void, ModelError>{};
}

asio::awaitable<std::expected<void, ModelError>> retry_attempts(const RetryPolicy& policy,
                                                                ModelSleeper& sleeper,
                                                                const core::CancellationToken* token,
                                                                RetryAttempt attempt) {
  const std::uint32_t limit = policy.attempt_limit();
  for (std::uint32_t number = 1;; ++number) {
    auto result = co_await attempt();
    if (result) co_return result;
    if (!should_retry_error(result.error(), policy)) co_return result;
    if (number >= limit)
      co_return std::unexpected(ModelError::retry_exhausted(number, std::move(result.error())));
    auto slept =
        co_await sleep_before_retry(duration_from_millis(policy.delay_ms_after(number)), sleeper, token);
    if (!slept) co_return slept;
  }
}

asio::awaitable<std::expected<transport::ModelEventStream, ModelError>> probe_websocket_rate_limit(
    transport::ModelEventStream stream) {
  const core::CancellationToken token = stream.cancellation_token();
  std::vector<transport::ModelEventItem> taken;
  auto hand_back = [&]() { return std::move(stream).prepend_events(std::move(taken)); };
  while (true) {
    std::optional<transport::ModelEventItem> item = co_await stream.recv();
    // The stream reports cancellation as an item; the probe fails with it instead.
    if (token.is_cancelled()) co_return std::unexpected(stream_cancelled());
    if (!item) co_return hand_back();
    if (!item->has_value()) {
      const ModelError& error = item->error();
      if (error.kind() == ModelError::Kind::provider_status && error.status() == 429) {
        co_return std::unexpected(error);
      }
      // The consumer meets any other error in its place.
      taken.push_back(std::move(*item));
      co_return hand_back();
    }
    auto value = (*item)->json();
    if (!value) {
      // Data that is no JSON: the consumer meets the same error when it reads the event.
      taken.push_back(std::move(*item));
      co_return hand_back();
    }
    if (auto limited = websocket_rate_limit_event_error(**value))
      co_return std::unexpected(std::move(*limited));
    const bool keep_looking = is_preamble_event(**value);
    taken.push_back(std::move(*item));
    if (!keep_looking) co_return hand_back();
  }
}

}  // namespace quorvantis::model
