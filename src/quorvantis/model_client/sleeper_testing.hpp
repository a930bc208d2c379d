#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test helper: a sleeper that records every wait and returns at once; `cancel` makes a wait cancel
// the token and then hang, as a run cancelled while a retry loop sleeps.

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/model/retry_loop.hpp"

namespace quorvantis::transport::testing {

class RecordingSleeper final : public model::ModelSleeper {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
    }
    if (cancel) {
      cancel->cancel();
      co_await async::sleep_for(std::chrono::seconds(60));
    }
  }
  // The waits so far, in milliseconds.
  std::vector<long> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  std::optional<core::CancellationToken> cancel;

 private:
  mutable std::mutex mutex_;
  std::vector<long> waits_;
};

}  // namespace quorvantis::transport::testing
