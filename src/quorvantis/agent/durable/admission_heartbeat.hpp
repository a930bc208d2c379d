#pragma once
// Heartbeats: a detached task renews something in the store every period, until the heartbeat is
// dropped, a renewal fails (the lease is lost) or a renewal finds nothing left to renew; it may
// hold something of the store's meanwhile.
// `SdkAdmissionHeartbeat` keeps a run admission lease alive while a durable HITL continuation runs:
// it renews the lease at once and then every period, each time asking for an expiry a fixed offset
// after the current time; the continuation checks `ensure_live` before it goes on with the lease.
// The runs no lease holds are renewed the same way (run_liveness.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
  // Empty: the renewal thread (async/renewal_thread.hpp), so that callables blocking the workers
  // (a model called in place, say, on every worker at once) do not hold the renewals up.
  boost::asio::any_io_executor executor{};
  std::shared_ptr<async::TimerSource> timers = async::real_timers();
  std::shared_ptr<const base::Clock> clock = base::system_clock();
};

// What one renewal found: renewed, go on; lost, the renewal failed; ended, nothing is left to renew.
enum class RenewalOutcome : std::uint8_t { renewed, lost, ended };
// Whether the first renewal is made at once or one period after the start.
enum class FirstRenewal : std::uint8_t { at_once, after_a_period };

class Heartbeat {
 public:
  using Renewal = std::function<boost::asio::awaitable<RenewalOutcome>()>;
  // What the task takes first and keeps until the renewals end (a store's hold on the run).
  using Hold = std::function<boost::asio::awaitable<std::shared_ptr<void>>()>;

  // Starts the renewal task and detaches it.
  static Heartbeat start(Renewal renew, FirstRenewal first, AdmissionHeartbeatOptions options = {},
                         Hold hold = {});

  Heartbeat(Heartbeat&& other) noexcept
      : stop_(std::exchange(other.stop_, std::nullopt)), lost_(std::move(other.lost_)) {}
  Heartbeat& operator=(Heartbeat&& other) noexcept;
  // Stops the renewals: a renewal in flight is let finish, no other follows.
  ~Heartbeat();

  // Whether a renewal failed; never waits.
  bool lost() const { return lost_ && lost_->load(); }

 private:
  using StopSender = async::OneshotSender<std::monostate>;

  Heartbeat(StopSender stop, std::shared_ptr<std::atomic<bool>> lost)
      : stop_(std::move(stop)), lost_(std::move(lost)) {}
  void stop();

  std::optional<StopSender> stop_;
  std::shared_ptr<std::atomic<bool>> lost_;
};

class SdkAdmissionHeartbeat {
 public:
  // Starts the renewal task and detaches it. The lease is the one every renewal sends.
  static SdkAdmissionHeartbeat start(std::shared_ptr<session::RunAdmissionStore> store,
                                     session::RunAdmissionLease lease,
                                     AdmissionHeartbeatOptions options = {});

  // Fails once a renewal has failed; never waits.
  std::expected<void, AgentDurabilityError> ensure_live() const;

 private:
  explicit SdkAdmissionHeartbeat(Heartbeat heartbeat) : heartbeat_(std::move(heartbeat)) {}

  Heartbeat heartbeat_;
};

}  // namespace quorvantis::agent::durable
