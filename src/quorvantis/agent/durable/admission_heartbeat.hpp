#pragma once
// `SdkAdmissionHeartbeat`: keeps a run admission lease alive while a durable HITL continuation
// runs. A detached task renews the lease at once and then every period, each time asking for an
// expiry a fixed offset after the current time; the first failed renewal marks the lease lost and
// ends the task. The continuation checks `ensure_live` before it goes on with the lease; dropping
// the heartbeat stops the renewals.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/async/oneshot.hpp"
#include "quorvantis/async/timer_source.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/session/run_control.hpp"

namespace quorvantis::session {
class RunAdmissionStore;
}  // namespace quorvantis::session

namespace quorvantis::agent::durable {

inline constexpr std::chrono::seconds kAdmissionHeartbeatPeriod{10};
inline constexpr std::chrono::seconds kAdmissionLeaseExtension{30};
inline constexpr std::string_view kAdmissionLeaseLost = "SDK HITL continuation admission lease was lost";

// Where the renewal task runs and takes its time from; tests hand in a manual timer source and a
// manual clock.
struct AdmissionHeartbeatOptions {
  // Empty: the shared runtime.
  boost::asio::any_io_executor executor{};
  std::shared_ptr<async::TimerSource> timers = async::real_timers();
  std::shared_ptr<const base::Clock> clock = base::system_clock();
};

class SdkAdmissionHeartbeat {
 public:
  // Starts the renewal task and detaches it. The lease is the one every renewal sends.
  static SdkAdmissionHeartbeat start(std::shared_ptr<session::RunAdmissionStore> store,
                                     session::RunAdmissionLease lease,
                                     AdmissionHeartbeatOptions options = {});

  SdkAdmissionHeartbeat(SdkAdmissionHeartbeat&& other) noexcept
      : stop_(std::exchange(other.stop_, std::nullopt)), lost_(std::move(other.lost_)) {}
  SdkAdmissionHeartbeat& operator=(SdkAdmissionHeartbeat&& other) noexcept;
  ~SdkAdmissionHeartbeat();

  // Fails once a renewal has failed; never waits.
  std::expected<void, AgentDurabilityError> ensure_live() const;

 private:
  using StopSender = async::OneshotSender<std::monostate>;

  SdkAdmissionHeartbeat(StopSender stop, std::shared_ptr<std::atomic<bool>> lost)
      : stop_(std::move(stop)), lost_(std::move(lost)) {}
  void stop();

  std::optional<StopSender> stop_;
  std::shared_ptr<std::atomic<bool>> lost_;
};

}  // namespace quorvantis::agent::durable
