#include "quorvantis/agent/durable/admission_heartbeat.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/interval.hpp"
#include "quorvantis/async/select.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/session/store/run_admission_store.hpp"

namespace quorvantis::agent::durable {

namespace {

namespace asio = boost::asio;

// Renews until stopped or until a renewal fails. The stop signal is not watched while a renewal is
// in flight: a renewal the store has begun is let finish.
asio::awaitable<void> renew_admission_lease(std::shared_ptr<session::RunAdmissionStore> store,
                                            session::RunAdmissionLease lease,
                                            std::shared_ptr<std::atomic<bool>> lost,
                                            async::OneshotReceiver<std::monostate> stop,
                                            AdmissionHeartbeatOptions options) {
  async::Interval interval(co_await asio::this_coro::executor, kAdmissionHeartbeatPeriod, async::MissedTicks::delay,
                           options.timers);
  for (;;) {
    std::array<async::Branch*, 2> branches{&interval, &stop};
    const auto ready = co_await async::first_ready(branches);
    if (!ready || *ready == 1) co_return;
    co_await interval.tick();
    // A renewal only ever lengthens what the admission granted.
    const auto expiry = std::max(options.clock->now() + kAdmissionLeaseExtension, lease.lease_expires_at);
    if (!co_await store->heartbeat_run_admission(lease, expiry)) {
      lost->store(true);
      co_return;
    }
  }
}

}  // namespace

SdkAdmissionHeartbeat SdkAdmissionHeartbeat::start(std::shared_ptr<session::RunAdmissionStore> store,
                                                   session::RunAdmissionLease lease,
                                                   AdmissionHeartbeatOptions options) {
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto [stop_sender, stop_receiver] = async::oneshot<std::monostate>();
  const auto executor = options.executor ? options.executor : async::shared_runtime().executor();
  // Dropping the join handle detaches the task.
  async::spawn(executor, renew_admission_lease(std::move(store), std::move(lease), lost, std::move(stop_receiver),
                                               std::move(options)));
  return SdkAdmissionHeartbeat(std::move(stop_sender), std::move(lost));
}

SdkAdmissionHeartbeat& SdkAdmissionHeartbeat::operator=(SdkAdmissionHeartbeat&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::exchange(other.stop_, std::nullopt);
    lost_ = std::move(other.lost_);
  }
  return *this;
}

SdkAdmissionHeartbeat::~SdkAdmissionHeartbeat() { stop(); }

void SdkAdmissionHeartbeat::stop() {
  if (!stop_) return;
  // A task that ended already has dropped its receiver; the refused send is of no concern.
  (void)stop_->send(std::monostate{});
  stop_.reset();
}

std::expected<void, AgentDurabilityError> SdkAdmissionHeartbeat::ensure_live() const {
  if (lost_ && lost_->load()) {
    return std::unexpected(AgentDurabilityError::invalid_continuation_evidence(std::string(kAdmissionLeaseLost)));
  }
  return {};
}

}  // namespace quorvantis::agent::durable
