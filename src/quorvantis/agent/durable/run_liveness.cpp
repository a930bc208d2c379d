#include "quorvantis/agent/durable/run_liveness.hpp"

#include <utility>

#include "quorvantis/session/store/run_admission_store.hpp"

namespace quorvantis::agent::durable {

namespace {

namespace asio = boost::asio;

// A store that has no such renewal judges no run by its age: there is nothing to keep.
RenewalOutcome outcome_of(const session::StoreResult<bool>& renewed) {
  if (renewed) return *renewed ? RenewalOutcome::renewed : RenewalOutcome::ended;
  if (renewed.error() == session::SessionStoreError::unsupported()) return RenewalOutcome::ended;
  return RenewalOutcome::renewed;
}

}  // namespace

void RunLiveness::set_timing(AdmissionHeartbeatOptions timing) {
  std::lock_guard lock(mutex_);
  timing_ = std::move(timing);
}

void RunLiveness::keep(const core::RunId& run_id) {
  std::lock_guard lock(mutex_);
  if (kept_.contains(run_id.view())) return;
  auto renew = [store = store_, session_id = session_id_, run_id]() -> asio::awaitable<RenewalOutcome> {
    auto renewing = store->renew_unowned_run(session_id, run_id);
    const auto renewed = co_await std::move(renewing);
    co_return outcome_of(renewed);
  };
  auto hold = [store = store_, session_id = session_id_, run_id]() -> asio::awaitable<std::shared_ptr<void>> {
    auto holding = store->hold_unowned_run(session_id, run_id);
    auto held = co_await std::move(holding);
    co_return held ? std::move(*held) : nullptr;
  };
  kept_.emplace(run_id.str(),
                Heartbeat::start(std::move(renew), FirstRenewal::after_a_period, timing_, std::move(hold)));
}

void RunLiveness::let_go(const core::RunId& run_id) {
  std::lock_guard lock(mutex_);
  if (auto kept = kept_.find(run_id.view()); kept != kept_.end()) kept_.erase(kept);
}

}  // namespace quorvantis::agent::durable
