#pragma once
// `AgentRuntime`: an agent session bound, when a session store is given, to durable storage under
// one durable session id, which the session's context, the agent's session-store executor and the
// durability record all carry. `AgentRuntimeBuilder` assembles it; a runtime is durable for its
// whole life or never.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/builder.hpp"
#include "quorvantis/agent/durable/admission_heartbeat.hpp"
#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/durable/resume_steps.hpp"
#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/agent/session/hitl.hpp"
#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/async/mutex.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"
#include "quorvantis/runtime/vocabulary/agent_input.hpp"
#include "quorvantis/session/continuation.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::agent::durable {

class AgentRuntime;

// What a runtime may be given besides its agent, for a caller that has them all at once: each one
// set is taken as its own setter takes it, what is left empty changes nothing.
struct AgentRuntimeOptions {
  std::shared_ptr<session::SessionStore> session_store = {};
  std::optional<std::string> durable_session_id = {};
  std::shared_ptr<stream::StreamArchive> stream_archive = {};
  std::shared_ptr<stream::ReplayEventLog> replay_event_log = {};
  std::optional<context::ResumableState> state = {};
  std::shared_ptr<environment::EnvironmentProvider> environment = {};
  std::optional<context::SecurityConfig> security = {};
};

class AgentRuntimeBuilder {
 public:
  // A lease makes the runtime fenced: its executor writes checkpoints through the fenced store
  // operation.
  explicit AgentRuntimeBuilder(AgentBuilder agent,
                               std::optional<context::AgentContext> context = std::nullopt,
                               std::optional<session::RunAdmissionLease> admission = std::nullopt)
      : agent_(std::move(agent)), context_(std::move(context)), admission_(std::move(admission)) {}

  AgentRuntimeBuilder environment(std::shared_ptr<environment::EnvironmentProvider> provider) &&;
  // A store makes the runtime durable.
  AgentRuntimeBuilder session_store(std::shared_ptr<session::SessionStore> store) &&;
  AgentRuntimeBuilder stream_archive(std::shared_ptr<stream::StreamArchive> archive) &&;
  AgentRuntimeBuilder replay_event_log(std::shared_ptr<stream::ReplayEventLog> log) &&;
  AgentRuntimeBuilder durable_session_id(std::string id) &&;
  // Restores from the state; a context given at creation is dropped.
  AgentRuntimeBuilder state(context::ResumableState state) &&;
  AgentRuntimeBuilder security(context::SecurityConfig security) &&;
  AgentRuntimeBuilder options(AgentRuntimeOptions options) &&;

  AgentRuntime build() &&;

 private:
  // The builder's id, else a non-empty text under the durable-session key of the context, then of
  // the state, else a fresh id.
  std::string choose_session_id() const;

  AgentBuilder agent_;
  std::optional<context::AgentContext> context_;
  std::optional<context::ResumableState> state_;
  std::optional<std::string> durable_session_id_;
  std::optional<session::RunAdmissionLease> admission_;
  std::optional<context::SecurityConfig> security_;
  std::shared_ptr<environment::EnvironmentProvider> environment_;
  std::shared_ptr<session::SessionStore> session_store_;
  std::shared_ptr<stream::StreamArchive> stream_archive_;
  std::shared_ptr<stream::ReplayEventLog> replay_event_log_;
};

// What an operation that never waits finds when another holds the runtime, or when a run holds or
// awaits it.
inline constexpr std::string_view kRuntimeBusy = "runtime is busy";
struct AgentRuntimeBusy {
  std::string_view display() const { return kRuntimeBusy; }
};

class AgentRuntimeStreamFinish;
struct RuntimeRuns;
// A live run `AgentRuntime::stream` started, and what its finish needs.
struct AgentRuntimeStream;

// The runtime is a handle on state it shares with its operations: an operation goes on to its end,
// and keeps the runtime and its stores alive, after the caller dropped the handle or gave the
// operation up. Operations that change the session hold the runtime lock, granted in request order.
//
// The entries (`run`, `stream`, `resume_after_hitl_by_id`, the state and environment members,
// `resume_snapshot`) take the lock themselves. The members below them work on a runtime the caller
// holds: through `hold`/`try_hold`, or as its only user.
class AgentRuntime {
  struct Core;

 public:
  // Holds the runtime's lock until destroyed; `*hold` is the runtime.
  class Hold;

  AgentRuntime(AgentApp app, AgentSession session, std::optional<AgentDurability> durability);
  AgentRuntime(AgentRuntime&&) noexcept = default;
  AgentRuntime& operator=(AgentRuntime&&) noexcept = default;

  // ---- Entries ----

  using RunOutcome = std::expected<AgentStreamResult, runtime::AgentError>;
  // Runs the prompt on the runtime's session, waiting for the lock behind any holder; counted as
  // holding the runtime from this call on. Durable, the session record is ensured first. The run
  // goes live on the session's own agent and context, and the one finish brings the session up to
  // date and, when durable, records the outcome; a caller who gives up stops the live run, which is
  // then recorded as cancelled before the lock is given back. In memory nobody else reads the run,
  // so it is a plain one and its result carries no records; a durable run carries them.
  //
  // A durable run (or resume) goes in a task of its own. A caller whose task is aborted passes the
  // abort on to it and waits until it ended, the run recorded and the lock given back; a caller
  // whose wait is destroyed aborts it, and it records on its own.
  boost::asio::awaitable<RunOutcome> run(std::string prompt);
  // As `run`, for a caller who reads the run's records: the result carries them in memory too.
  boost::asio::awaitable<RunOutcome> run_stream(std::string prompt);

  // A live run of the prompt on copies of the session's agent and context, holding no lock: runs
  // and streams go on meanwhile. Its finish takes the lock, writes the run into the session and,
  // when durable, records it with the prompt as its input. Refused while the lock is held or a run
  // awaits it.
  std::expected<AgentRuntimeStream, AgentRuntimeBusy> stream(std::string prompt, AgentStreamOptions options = {});

  // The whole resume of a waiting durable run by its ids, under the lock (counted from this call
  // on, as a run is). A caller who gives up stops the continuation's live run, which the resume
  // then records as cancelled; given up before that live run started, the resume itself is
  // aborted, since nothing can interrupt the injection of the answers.
  boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> resume_after_hitl_by_id(
      std::string session_id, std::string run_id, AgentHitlResults results);

  // The session's resumable state (default sections, or every optional one), refused while held.
  std::expected<context::ResumableState, AgentRuntimeBusy> export_state() const;
  std::expected<context::ResumableState, AgentRuntimeBusy> export_full_state() const;
  std::expected<void, AgentRuntimeBusy> set_environment(std::shared_ptr<environment::EnvironmentProvider> provider);
  // Under the lock for the whole export; none without an environment.
  boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
  export_environment_state() const;
  // The bound store's snapshot of exactly the ids asked for (the session id is not compared with
  // the bound one), under the lock.
  boost::asio::awaitable<std::expected<session::SessionResumeSnapshot, AgentDurabilityError>> resume_snapshot(
      core::SessionId session_id, core::RunId run_id) const;

  // The durable session id, fixed at construction, read without the lock.
  std::optional<std::string_view> durable_session_id() const;

  boost::asio::awaitable<Hold> hold() const;
  std::expected<Hold, AgentRuntimeBusy> try_hold() const;

  // ---- On a held runtime ----

  // Before a durable HITL continuation goes on in this runtime's own session: a new session over
  // the app's agent (and so the runtime's executor) with copies of the context and the last run
  // state, without the context's run ids.
  void rebind_session_to_runtime_executor();
  // A session restored from the state for a continuation of the given durable session: the
  // state's run id is dropped ("cli.run_id" stays) and the session id bound.
  AgentSession prepared_durable_hitl_session(const context::ResumableState& state,
                                             std::string_view session_id) const;
  // The same over an agent whose checkpoints go through the fenced store operation under the lease.
  AgentSession prepared_fenced_durable_hitl_session(const context::ResumableState& state,
                                                    std::string_view session_id,
                                                    std::shared_ptr<session::SessionStore> store,
                                                    session::RunAdmissionLease lease) const;

  // ---- Ending a live run of the session (stream_completion.cpp) ----

  // Whether the session record was ensured before the run, or is ensured by the finish.
  enum class SessionRecord { ensured, to_ensure };
  // A continuation of a waiting run closes that run in its own evidence commit: the run it
  // restores from, and the update that closes it, chosen by how the continuation ended.
  struct WaitingRunClose {
    core::RunId run_id;
    std::function<session::RelatedRunUpdate(const AgentStreamCompletion&)> update;
  };
  // The one finish of every live run of the runtime's session. Durable, the recorder has the
  // session take the run (its live result, or the state a failed run left, with `pending_before`,
  // what the session had pending before the run, when it left none), the session record is ensured
  // as asked, and the recorder records the outcome as a result or as a failure, closing the waiting
  // run a continuation names; in memory the session takes a live result and nothing is recorded.
  // The session is updated first, so a store that cannot be reached loses nothing the run did to
  // the session. The run's own error comes back as the stream kind, which no recording failure is.
  boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> record_run(
      AgentStreamCompletion completion, std::vector<model::ToolReturnPart> pending_before,
      runtime::AgentInput input, SessionRecord record, std::optional<WaitingRunClose> closes = std::nullopt);
  // What the session has pending before a run, for its finish: a failed durable run must not lose
  // it; nothing in memory, where the finish does not read it.
  std::vector<model::ToolReturnPart> pending_before_run() const;
  // For a stream joined from outside: completes it and finishes it, ensuring the session record.
  boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> finish_stream(
      AgentStreamHandle handle, runtime::AgentInput input);

  // Where the durable operations take their time from and time their waits with: the admission
  // heartbeat, the continuation's live run and the times a resume writes. Tests hand in manual ones.
  void set_durable_timing(AdmissionHeartbeatOptions timing);

  const AgentApp& app() const;
  const AgentSession& session() const;
  AgentSession& session();
  const std::optional<AgentDurability>& durability() const;
  std::optional<AgentDurability>& durability();

 private:
  friend class AgentRuntimeStreamFinish;
  friend struct RuntimeRuns;
  friend struct ResumeStepsTesting;
  explicit AgentRuntime(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Another handle on the same runtime, for an operation that must keep it alive.
  AgentRuntime share() const { return AgentRuntime(core_); }
  static boost::asio::awaitable<Hold> hold_shared(AgentRuntime runtime);

  // The resume on a held runtime. Continues the waiting run from the store alone: the answers are
  // checked against its stored state, its resume claim taken, the continuation run admitted under
  // a fenced lease kept alive by a heartbeat, the answers injected and the agent run on an empty
  // prompt; both runs are recorded and the admission finalized. Answers the waiting state refuses
  // write nothing. Giving up stops the continuation's live run once it started, and the resume
  // still records how it ended; before that, it aborts the task the resume runs in.
  boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> resume_held_after_hitl_by_id(
      std::string session_id, std::string run_id, AgentHitlResults results);

  // The run of `run` and `run_stream`, whose result `readers` read besides the caller; a durable
  // run's recorder reads it whatever was asked.
  boost::asio::awaitable<RunOutcome> run_read_by(std::string prompt, RunReaders readers);
  // Completes the handle's run, then finishes it as `record_run` does.
  boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> finish_handle(
      AgentStreamHandle handle, runtime::AgentInput input, SessionRecord record);
  // Gives up the lease a resume holds, on every way out.
  class AdmissionRelease;
  // The recorder closes the continuation's admission; with `release`, the runtime then gives the
  // lease up.
  boost::asio::awaitable<std::expected<void, AgentDurabilityError>> finalize_continuation(
      const AgentDurability& durability, const core::RunId& continuation_run_id,
      const session::RunAdmissionLease& lease, AdmissionRelease* release);
  // Records a continuation that failed without a live run (its answers could not be injected, or
  // its effect phase is unknown) together with the waiting run it closes, then finalizes.
  boost::asio::awaitable<std::expected<void, AgentDurabilityError>> record_injection_failure(
      const AgentDurability& durability, AgentSession execution, std::string message,
      const core::RunId& continuation_run_id, const session::RunAdmissionLease& lease,
      session::RelatedRunUpdate update, AdmissionRelease& release);

  std::shared_ptr<Core> core_;
};

class AgentRuntime::Hold {
 public:
  Hold(Hold&&) noexcept = default;
  Hold& operator=(Hold&&) = delete;
  AgentRuntime& operator*() { return runtime_; }
  AgentRuntime* operator->() { return &runtime_; }

 private:
  friend class AgentRuntime;
  Hold(AgentRuntime runtime, async::MutexGuard<std::monostate> guard)
      : runtime_(std::move(runtime)), guard_(std::move(guard)) {}
  // The guard goes before the runtime whose lock it points into.
  AgentRuntime runtime_;
  async::MutexGuard<std::monostate> guard_;
};

// What every handle on one runtime shares.
struct AgentRuntime::Core {
  Core(AgentApp app, AgentSession session, std::optional<AgentDurability> durability)
      : app(std::move(app)), session(std::move(session)), durability(std::move(durability)) {}
  AgentApp app;
  AgentSession session;
  std::optional<AgentDurability> durability;
  AdmissionHeartbeatOptions durable_timing;
  ResumeStepObserver resume_steps;
  async::Mutex<> lock;
  // The runs and resumes from their call until they end, whether or not they reached the lock yet.
  std::atomic<std::size_t> pending_runs{0};
};

// The finish of a stream `AgentRuntime::stream` started: it keeps the runtime alive until then.
class AgentRuntimeStreamFinish {
 public:
  // Takes the lock, completes the run, writes it into the session and, when durable, records it
  // with the stream's prompt as its input.
  boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> finish(
      AgentStreamHandle handle) const;

 private:
  friend class AgentRuntime;
  AgentRuntimeStreamFinish(AgentRuntime runtime, std::string prompt)
      : runtime_(std::move(runtime)), prompt_(std::move(prompt)) {}
  AgentRuntime runtime_;
  std::string prompt_;
};

struct AgentRuntimeStream {
  AgentStreamHandle handle;
  AgentRuntimeStreamFinish finish;
};

}  // namespace quorvantis::agent::durable
