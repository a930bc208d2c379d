#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/retry_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

namespace quorvantis::model {
namespace {

using namespace std::chrono_literals;

using async::run_local;

// Records every wait and returns at once.
class RecordingSleeper final : public ModelSleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    co_return;
  }
  std::vector<std::chrono::milliseconds> waits;
};

// Replays scripted outcomes, one per attempt, and counts the attempts.
class ScriptedCall {
 public:
  explicit ScriptedCall(std::deque<std::expected<int, ModelError>> script) : script_(std::move(script)) {}
  asio::awaitable<std::expected<int, ModelError>> operator()() {
    ++calls;
    auto next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }
  int calls = 0;

 private:
  std::deque<std::expected<int, ModelError>> script_;
};

std::unexpected<ModelError> status(std::uint16_t code, bool retryable = false) {
  return std::unexpected(ModelError::provider_status(code, retryable, code));
}

TEST(RetryWithPolicy, DefaultBackoffThenExhausted) {
  RecordingSleeper sleeper;
  ScriptedCall call({status(503), status(503), status(503), status(503), status(503, true)});
  const auto result = run_local(retry_with_policy<int>(RetryPolicy{}, sleeper, nullptr, std::ref(call)));
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms}));
  EXPECT_EQ(call.calls, 5);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ModelError::retry_exhausted(5, ModelError::provider_status(503, true, 503)));
  EXPECT_EQ(result.error().public_message(),
            "retry attempts exhausted after 5 attempts: provider status 503");
}

TEST(RetryWithPolicy, SucceedsAfterRetryableFailures) {
  RecordingSleeper sleeper;
  ScriptedCall call({std::unexpected(ModelError::transport("reset")), status(429), 42});
  const auto result = run_local(retry_with_policy<int>(RetryPolicy{}, sleeper, nullptr, std::ref(call)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
}

TEST(RetryWithPolicy, NonRetryableErrorsPassThroughUnchanged) {
  RecordingSleeper sleeper;
  ScriptedCall call({status(503), status(404)});
  const auto result = run_local(retry_with_policy<int>(RetryPolicy{}, sleeper, nullptr, std::ref(call)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ModelError::provider_status(404, false, 404));
  EXPECT_EQ(call.calls, 2);
}

TEST(RetryWithPolicy, ZeroOrOneAttemptRunsOnce) {
  for (std::uint32_t attempts : {0u, 1u}) {
    RetryPolicy policy;
    policy.max_attempts = attempts;
    RecordingSleeper sleeper;
    ScriptedCall call({std::unexpected(ModelError::transport("down"))});
    const auto result = run_local(retry_with_policy<int>(policy, sleeper, nullptr, std::ref(call)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "retry attempts exhausted after 1 attempts: transport failed: down");
    EXPECT_TRUE(sleeper.waits.empty());
  }
}

TEST(RetryWithPolicy, ZeroDelayDoesNotCallTheSleeper) {
  RetryPolicy policy;
  policy.base_delay_ms = 0;
  RecordingSleeper sleeper;
  ScriptedCall call({status(500), 7});
  EXPECT_EQ(run_local(retry_with_policy<int>(policy, sleeper, nullptr, std::ref(call))), 7);
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(RetryWithPolicy, CancelledTokenStopsBeforeTheWait) {
  core::CancellationToken token;
  token.cancel();
  RecordingSleeper sleeper;
  ScriptedCall call({status(503), 1});
  const auto result = run_local(retry_with_policy<int>(RetryPolicy{}, sleeper, &token, std::ref(call)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ModelError::cancelled("model request cancellation requested before retry"));
  EXPECT_TRUE(sleeper.waits.empty());
  EXPECT_EQ(call.calls, 1);
}

TEST(SleepBeforeRetry, CancellationDuringTheWaitEndsItPromptly) {
  core::CancellationToken token;
  RuntimeSleeper sleeper;
  asio::io_context context;
  auto waited =
      asio::co_spawn(context, sleep_before_retry(std::chrono::hours(1), sleeper, &token), asio::use_future);
  asio::steady_timer later(context, 20ms);
  later.async_wait([&](auto) { token.cancel(); });
  const auto started = std::chrono::steady_clock::now();
  context.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto result = waited.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason(), "model request cancellation requested before retry");
}

TEST(SleepBeforeRetry, RuntimeSleeperWaitsTheDelay) {
  core::CancellationToken token;
  RuntimeSleeper sleeper;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_local(sleep_before_retry(30ms, sleeper, &token)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

}  // namespace
}  // namespace quorvantis::model
