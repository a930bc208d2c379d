#pragma once
// A live run: one agent run executed as a task of its own while its holder keeps a handle on it.
// Every stream record the run emits is offered to the holder through a bounded queue (dropped and
// counted when the queue is full, or waited for, by the drop policy) and kept in the run's list
// of emitted records whatever the queue did with it. The holder reads the run's status, controls
// it (control.hpp) and finally joins its task for the result and the final context.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/describe/enum.hpp>

#include "quorvantis/agent/live/control.hpp"
#include "quorvantis/agent/live/run_options.hpp"
#include "quorvantis/agent/live/run_state.hpp"
#include "quorvantis/agent/live/stream_error.hpp"
#include "quorvantis/async/channel.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/async/timer_source.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/run_loop.hpp"

namespace quorvantis::agent {

inline constexpr std::uint64_t kDefaultStreamBufferSize = 256;
inline constexpr std::string_view kLiveStreamObserverId = "quorvantis_agent::streaming::LiveStreamObserver";
inline constexpr std::string_view kToolCallsRepairedEvent = "tool_calls_repaired";
inline constexpr std::string_view kRunCancelledEvent = "run_cancelled";
// How long `join` waits for a run whose cancellation was requested before aborting it.
inline constexpr std::chrono::seconds kStreamCancelGrace{5};
inline constexpr std::string_view kStreamCompletedWithoutOutcome = "stream completed without result or error";

enum class AgentStreamDropPolicy : std::uint8_t { drop_newest, backpressure };
BOOST_DESCRIBE_ENUM(AgentStreamDropPolicy, drop_newest, backpressure)

struct AgentStreamOptions {
  std::uint64_t buffer_size = kDefaultStreamBufferSize;
  AgentStreamDropPolicy drop_policy = AgentStreamDropPolicy::drop_newest;

  bool operator==(const AgentStreamOptions&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("buffer_size", &AgentStreamOptions::buffer_size),
                           field("drop_policy", &AgentStreamOptions::drop_policy));
  }
};

enum class AgentStreamLiveState : std::uint8_t { active, cancelling, closed };
BOOST_DESCRIBE_ENUM(AgentStreamLiveState, active, cancelling, closed)

struct AgentStreamCurrentErrorSnapshot {
  AgentStreamCurrentErrorKind kind = AgentStreamCurrentErrorKind::interrupted;
  std::string message;

  bool operator==(const AgentStreamCurrentErrorSnapshot&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("kind", &AgentStreamCurrentErrorSnapshot::kind),
                           field("message", &AgentStreamCurrentErrorSnapshot::message));
  }
};

// The status as holders see it; the options appear whole and their two fields again at top level.
struct AgentStreamStatusSnapshot {
  AgentStreamLiveState live_state = AgentStreamLiveState::active;
  bool is_terminal = false;
  std::optional<AgentStreamCurrentErrorSnapshot> current_error;
  bool cancel_requested = false;
  std::uint64_t dropped_events = 0;
  bool receiver_closed = false;
  AgentStreamOptions options;
  std::uint64_t buffer_size = kDefaultStreamBufferSize;
  AgentStreamDropPolicy drop_policy = AgentStreamDropPolicy::drop_newest;

  bool operator==(const AgentStreamStatusSnapshot&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = AgentStreamStatusSnapshot;
    return std::make_tuple(field("live_state", &S::live_state), field("is_terminal", &S::is_terminal),
                           field("current_error", &S::current_error).null_is_unset(),
                           field("cancel_requested", &S::cancel_requested),
                           field("dropped_events", &S::dropped_events),
                           field("receiver_closed", &S::receiver_closed), field("options", &S::options),
                           field("buffer_size", &S::buffer_size), field("drop_policy", &S::drop_policy));
  }
};

struct AgentStreamStatus {
  std::optional<AgentStreamCurrentError> current_error;
  AgentStreamOptions options;
  std::uint64_t dropped_events = 0;
  bool cancel_requested = false;
  bool receiver_closed = false;
  AgentStreamLiveState live_state = AgentStreamLiveState::active;

  AgentStreamStatusSnapshot snapshot() const;
};

// A run's result with the stream records it collected.
struct AgentStreamResult {
  runtime::AgentRunResult result;
  runtime::StreamRecords records;
};

// What a live run's task ends with when the run succeeds: its final context and its result.
struct AgentLiveStreamResult {
  context::AgentContext context;
  AgentStreamResult stream_result;
};

using AgentLiveStreamOutcome = runtime::AgentResult<AgentLiveStreamResult>;

// Everything recording a finished live run needs, also when it failed: `complete` sets exactly one
// of `live_result` and `error`; consumers also accept a completion with neither. A run that
// succeeded has its final context and records in the live result alone: a final state beside them
// would repeat the whole history, which costs as much as the session is long.
struct AgentStreamCompletion {
  // Set when the run failed: the state its context reached.
  context::ResumableState final_state;
  std::optional<AgentLiveStreamResult> live_result;
  // Set when the run failed: every record it emitted.
  runtime::StreamRecords records;
  std::optional<AgentStreamError> error;
};

// The stream observer a live run's agent carries: keeps the shared context up to date, notes when
// the run can take no more control input, records every record and offers it to the queue.
class LiveStreamObserver final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  LiveStreamObserver(async::Sender<stream::AgentStreamRecord> sender, std::shared_ptr<LiveRunState> state,
                     AgentStreamDropPolicy drop_policy, ContextSnapshots snapshots = ContextSnapshots::every_record)
      : sender_(std::move(sender)), state_(std::move(state)), drop_policy_(drop_policy), snapshots_(snapshots) {}

  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec(std::string(kLiveStreamObserverId)); }
  runtime::CapabilityTask<void> on_stream_event_with_context(runtime::AgentRunState& state,
                                                             runtime::AgentContext& context,
                                                             const stream::AgentStreamRecord& record) const override;

 private:
  async::Sender<stream::AgentStreamRecord> sender_;
  std::shared_ptr<LiveRunState> state_;
  AgentStreamDropPolicy drop_policy_;
  ContextSnapshots snapshots_;
};

// For holders other than the handle's owner; outlives the handle.
class AgentStreamController {
 public:
  explicit AgentStreamController(std::shared_ptr<LiveRunState> state) : state_(std::move(state)) {}

  bool cancel_requested() const { return state_->cancel_requested.load(); }
  AgentControlHandle control_handle() const { return AgentControlHandle(state_); }
  // Interrupts with the default reason; the receipt is not needed.
  void interrupt() const { (void)control_handle().interrupt(); }
  // The shared objects, among them the run's context snapshot.
  const std::shared_ptr<LiveRunState>& state() const { return state_; }

 private:
  std::shared_ptr<LiveRunState> state_;
};

// Owned by one holder and moved, not shared. Dropping it without joining leaves the task running
// to its end; the records it still emits are then refused by the closed queue.
struct AgentStreamHandle {
  AgentStreamOptions options;
  async::Receiver<stream::AgentStreamRecord> receiver;
  async::JoinHandle<AgentLiveStreamOutcome> task;
  AgentControlHandle control;
  // Set for a run started with per-run options: undone on the context the run hands back.
  std::optional<TemporaryRunContext> temporary_run_context{};
  // Times the cancellation grace of `join`.
  std::shared_ptr<async::TimerSource> timers = async::real_timers();

  AgentStreamStatus status() const;
  AgentStreamController controller() const { return AgentStreamController(control.state()); }
  AgentControlHandle control_handle() const { return control; }
  // Refuses further records (queued ones stay receivable) and wakes a run waiting for room.
  void close_receiver();
  const std::shared_ptr<LiveRunState>& state() const { return control.state(); }
  // With a restore record, keeps it and the two maps (replacing an earlier one); without one the
  // maps are dropped and the handle is returned unchanged.
  // Each consumes the handle. `join` gives a run whose cancellation was requested
  // `kStreamCancelGrace` to stop, then aborts it and waits until it has ended; either way the run
  // takes no control input afterwards.
  asio::awaitable<std::expected<AgentLiveStreamResult, AgentStreamError>> join() &&;
  // Never fails: a failed run's completion has the state its context reached, with the per-run
  // overrides undone, and every record it emitted, whatever the queue dropped.
  asio::awaitable<AgentStreamCompletion> complete() &&;
  AgentStreamHandle with_optional_temporary_run_context(std::optional<RunContextRestore> restore,
                                                        base::JsonObject context_metadata,
                                                        base::JsonObject trace_metadata) &&;
};

// Starts the run as a task on the shared runtime. A buffer size of 0 becomes 1, and the handle's
// options carry the size used. Fails only when the runtime cannot be had, starting nothing.
// The handle times its waits with `timers` (null: real timers).
std::expected<AgentStreamHandle, AgentStreamError> try_spawn_live_run_with_options(
    runtime::Agent agent, context::AgentContext context, runtime::AgentInput input, std::uint64_t buffer_size,
    AgentStreamDropPolicy drop_policy, std::shared_ptr<async::TimerSource> timers = nullptr,
    ContextSnapshots snapshots = ContextSnapshots::every_record);
// Who reads a run in the calling task besides its result: nobody, the caller (its records), or a
// recorder, which also reads what a failed run left and records a run the caller gave up.
enum class RunReaders : std::uint8_t { none, records, recorder };
// The run of `spawn_live_run` in the calling task rather than a task of its own, for a caller
// that only awaits how it ends: nobody receives its records or controls it. The run works on the
// caller's `agent` and `context` in place, which the caller must keep until the wait ends; a run that succeeds
// moves it into its live result, a run that fails leaves it as the run left it. Without a recorder
// the run is a plain one (whole model responses, no observer), records kept only for `records`,
// and its error is the run's own. With one, an abort of the calling task stops the run alone (the
// completion then holds the cancellation, as a joined task's would), and the task goes on with
// cancellation turned off, so what it does next (recording the run) is not cut short.
asio::awaitable<AgentStreamCompletion> complete_session_run_here(const runtime::Agent& agent,
                                                                 context::AgentContext& context,
                                                                 runtime::AgentInput input, RunReaders readers);
// The completion of a run whose task ended with `joined`: see `AgentStreamHandle::complete`.
asio::awaitable<AgentStreamCompletion> completion_of_joined_run(
    std::expected<AgentLiveStreamResult, AgentStreamError> joined, std::shared_ptr<LiveRunState> state,
    std::optional<TemporaryRunContext> temporary);
// For code already running on the shared runtime: without one it throws, as for any broken
// invariant. The first takes 256 records and `drop_newest`.
AgentStreamHandle spawn_live_run(runtime::Agent agent, context::AgentContext context, runtime::AgentInput input);
AgentStreamHandle spawn_live_run_with_options(runtime::Agent agent, context::AgentContext context,
                                              runtime::AgentInput input, std::uint64_t buffer_size,
                                              AgentStreamDropPolicy drop_policy,
                                              ContextSnapshots snapshots = ContextSnapshots::every_record);

}  // namespace quorvantis::agent

QUORVANTIS_DECLARE_RECORD(quorvantis::agent::AgentStreamOptions);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::AgentStreamCurrentErrorSnapshot);
QUORVANTIS_DECLARE_RECORD(quorvantis::agent::AgentStreamStatusSnapshot);
