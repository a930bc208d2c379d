#pragma once
// The finalizer task that carries every background run: registered under its attempt so a second
// one is refused, started only once registered, and recording the attempt's failure when the run
// throws (a bug). The task holds the supervisor weakly: once the supervisor is gone its bookkeeping
// is skipped, and the run itself goes on to its end.

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/async/oneshot.hpp"

namespace quorvantis::agent::subagent::supervisor {

inline constexpr std::string_view kFinalizerPanicError = "background subagent finalizer panicked";

// Removes its attempt's finalizer registration when the task ends, whichever way; nothing once the
// supervisor is gone.
class FinalizerCompletionGuard {
 public:
  FinalizerCompletionGuard(core::SubagentAttemptId attempt_id, std::weak_ptr<BackgroundSubagentSupervisor> supervisor)
      : attempt_id_(std::move(attempt_id)), supervisor_(std::move(supervisor)) {}
  FinalizerCompletionGuard(FinalizerCompletionGuard&& other) noexcept
      : attempt_id_(std::move(other.attempt_id_)), supervisor_(std::move(other.supervisor_)) {
    other.supervisor_.reset();
  }
  FinalizerCompletionGuard& operator=(FinalizerCompletionGuard&&) = delete;
  ~FinalizerCompletionGuard();

 private:
  core::SubagentAttemptId attempt_id_;
  std::weak_ptr<BackgroundSubagentSupervisor> supervisor_;
};

// What the finalizer waits for before it starts the run.
struct FinalizerStart {};

// Registers and starts the finalizer of an active attempt. Refused (the run then never starts) while
// shutting down, for an attempt that is not active, or one whose finalizer already runs.
std::expected<void, BackgroundSubagentError> spawn_finalizer(std::shared_ptr<BackgroundSubagentSupervisor> supervisor,
                                                             core::SubagentAttemptId attempt_id,
                                                             boost::asio::awaitable<void> run);

// The finalizer task's body: the run once the start signal came (never without it), then the
// recording of a run that threw; the guard's end step last.
boost::asio::awaitable<void> run_finalizer(FinalizerCompletionGuard guard,
                                           async::OneshotReceiver<FinalizerStart> start,
                                           std::weak_ptr<BackgroundSubagentSupervisor> supervisor,
                                           core::SubagentAttemptId attempt_id, boost::asio::awaitable<void> run);

}  // namespace quorvantis::agent::subagent::supervisor
