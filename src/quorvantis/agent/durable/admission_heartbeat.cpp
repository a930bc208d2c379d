#include "quorvantis/agent/durable/admission_heartbeat.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/interval.hpp"
#include "quorvantis/async/renewal_thread.hpp"
#include "quorvantis/async/select.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/session/store/run_admission_store.hpp"

namespace quorvantis::agent::durable {

namespace {

namespace asio = boost::asio;

// Renews until stopped, until a renewal fails or until one finds nothing left to renew. The stop
// signal is not watched while a renewal is in flight: a renewal the store has begun is let finish.
asio::awaitable<void> renew_every_period(Heartbeat::Renewal renew, FirstRenewal first,
                                         std::shared_ptr<std::atomic<bool>> lost,
                                         async::OneshotReceiver<std::monostate> stop,
                                         AdmissionHeartbeatOptions options, Heartbeat::Hold hold) {
  // Kept until the task ends, however it ends.
  std::shared_ptr<void> held;
  if (hold) {
    auto holding = hold();
    held = co_await std::move(holding);
  }
  async::Interval interval(co_await asio::this_coro::executor, kAdmissionHeartbeatPeriod, async::MissedTicks::delay,
                           options.timers);
  if (first == FirstRenewal::after_a_period) interval.reset_after(kAdmissionHeartbeatPeriod);
  for (;;) {
    std::array<async::Branch*, 2> branches{&interval, &stop};
    const auto ready = co_await async::first_ready(branches);
    if (!ready || *ready == 1) co_return;
    co_await interval.tick();
    auto renewal = renew();
    const auto outcome = co_await std::move(renewal);
    switch (outcome) {
      case RenewalOutcome::renewed: break;
      case RenewalOutcome::lost: lost->store(true); co_return;
      case RenewalOutcome::ended: co_return;
    }
  }
}

}  // namespace

Heartbeat Heartbeat::start(Renewal renew, FirstRenewal first, AdmissionHeartbeatOptions options, Hold hold) {
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto [stop_sender, stop_receiver] = async::oneshot<std::monostate>();
  const auto executor = options.executor ? options.executor : async::renewal_executor();
  // Dropping the join handle detaches the task.
  async::spawn(executor,
               renew_every_period(std::move(renew), first, lost, std::move(stop_receiver), std::move(options),
                                  std::move(hold)));
  return Heartbeat(std::move(stop_sender), std::move(lost));
}

Heartbeat& Heartbeat::operator=(Heartbeat&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::exchange(other.stop_, std::nullopt);
    lost_ = std::move(other.lost_);
  }
  return *this;
}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::stop() {
  if (!stop_) return;
  // A task that ended already has dropped its receiver; the refused send is of no concern.
  (void)stop_->send(std::monostate{});
  stop_.reset();
}

SdkAdmissionHeartbeat SdkAdmissionHeartbeat::start(std::shared_ptr<session::RunAdmissionStore> store,
                                                   session::RunAdmissionLease lease,
                                                   AdmissionHeartbeatOptions options) {
  auto renew = [store = std::move(store), lease = std::move(lease),
                clock = options.clock]() -> asio::awaitable<RenewalOutcome> {
    // A renewal only ever lengthens what the admission granted.
    const auto expiry = std::max(clock->now() + kAdmissionLeaseExtension, lease.lease_expires_at);
    auto renewing = store->heartbeat_run_admission(lease, expiry);
    const auto renewed = co_await std::move(renewing);
    co_return renewed ? RenewalOutcome::renewed : RenewalOutcome::lost;
  };
  return SdkAdmissionHeartbeat(Heartbeat::start(std::move(renew), FirstRenewal::at_once, std::move(options)));
}

std::expected<void, AgentDurabilityError> SdkAdmissionHeartbeat::ensure_live() const {
  if (heartbeat_.lost()) {
    return std::unexpected(AgentDurabilityError::invalid_continuation_evidence(std::string(kAdmissionLeaseLost)));
  }
  return {};
}

}  // namespace quorvantis::agent::durable
