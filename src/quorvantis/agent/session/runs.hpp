#pragma once
// The runs of a shared session, and of the plain agent, which runs on a session of its own: one
// road per outcome (run, stream, resume after HITL as a run or as a stream), each taking the
// session's lease the same way. An operation holds the session's mutex for as long as it works on
// the session and gives it back before the lease, so the next operation never finds the lease free
// and the mutex taken.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorvantis/agent/live/run_options.hpp"
#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/agent/session/hitl.hpp"
#include "quorvantis/agent/session/lease.hpp"
#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/async/mutex.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/environment/provider.hpp"

namespace quorvantis::agent {

// A session behind the mutex its operations take.
using SessionCell = async::Mutex<AgentSession>;
using SharedSession = std::shared_ptr<SessionCell>;

// What an agent gives each session it makes: its environment and its security configuration.
struct AgentSessionSettings {
  std::shared_ptr<environment::EnvironmentProvider> environment;
  std::optional<context::SecurityConfig> security;

  // A session of `agent`, restored from `state` when given, with the environment attached (when
  // there is one) and the context's security configuration replaced (when there is one).
  AgentSession session(runtime::Agent agent, const context::ResumableState* state = nullptr) const;
  // The same settings with `environment`, when there is one, in place of their own.
  AgentSessionSettings with_environment(std::shared_ptr<environment::EnvironmentProvider> environment) const;
};

// Why a session's operation did not start.
enum class SessionRefusal : std::uint8_t { busy };

// A synchronous operation's hold on a free session: its lease and its mutex. The mutex goes back
// before the lease.
struct SessionAccess {
  LeasePtr lease;
  async::MutexGuard<AgentSession> session;
};

// A session with the lease state its operations share.
struct LeasedSession {
  SharedSession session;
  std::shared_ptr<SessionLeaseState> leases;

  // A new session behind a mutex of its own, with lease state of its own.
  static LeasedSession of(AgentSession session);
  // The lease of an operation; null when the session is busy.
  LeasePtr take_lease() const { return SessionOperationLease::acquire(leases); }
  // The lease of a stream-starting operation, under the session's next operation id.
  LeasePtr take_stream_lease() const { return SessionOperationLease::acquire_for_stream(leases); }
};

// A started live run bound to its session, holding its lease. Dropped before `take` it interrupts
// the run: nobody could watch or finish it.
class SessionStream {
 public:
  // Empty: stands for no run.
  SessionStream() = default;
  SessionStream(AgentStreamHandle handle, SharedSession session, LeasePtr lease);
  SessionStream(SessionStream&& other) noexcept;
  SessionStream& operator=(SessionStream&&) = delete;
  ~SessionStream();

  // The handle, for its holder to receive and finish; the stream no longer interrupts the run.
  AgentStreamHandle take() &&;
  const SharedSession& session() const { return session_; }
  const LeasePtr& lease() const { return lease_; }
  AgentStreamHandle* operator->() { return &*handle_; }

 private:
  std::optional<AgentStreamHandle> handle_;
  SharedSession session_;
  LeasePtr lease_;
};

// ---- run ----

// The prompt over the session's context under `lease`; the result is recorded, a failure is not.
runtime::AgentTask<runtime::AgentRunResult> run_session(SharedSession session, LeasePtr lease, std::string prompt);
// The plain agent once on the prompt: the same run on a fresh session of its own, made with the
// settings, which nothing of the run outlives.
runtime::AgentTask<runtime::AgentRunResult> run_agent(runtime::Agent agent, AgentSessionSettings settings,
                                                      std::string prompt);

// ---- stream ----

// Starts a live run of the prompt on the session, which must be free: it is tried, never waited
// for. A given environment replaces the session's first. The run's control fills the session's
// active-control slot under the lease, which the stream holds. The shared runtime must be running.
std::expected<SessionStream, SessionRefusal> start_leased_session_stream(
    SharedSession session, LeasePtr lease, std::string prompt, AgentRunOptions options,
    AgentStreamOptions stream_options, std::shared_ptr<environment::EnvironmentProvider> environment = nullptr);
// The plain agent's live run: the same stream on a fresh session of its own, whose lease the
// stream holds, so the stream's resumes take it as a session's do.
SessionStream start_agent_stream(runtime::Agent agent, const AgentSessionSettings& settings, std::string prompt,
                                 AgentRunOptions options, AgentStreamOptions stream_options);

// ---- resume after HITL ----

// Injects the decisions into the session's waiting run (or into `state`, given) and runs it to its
// next stop under `lease`.
AgentHitlTask<runtime::AgentRunResult> resume_session_after_hitl(SharedSession session, LeasePtr lease,
                                                                 AgentHitlResults results,
                                                                 std::optional<context::AgentRunState> state);
// Injects the decisions (none given: the context's pending tool returns must be there already) and
// starts the continuation as a live run, the session's mutex held only while it starts. The
// stream holds the lease, whose operation's control fills the active-control slot.
AgentHitlTask<SessionStream> resume_session_after_hitl_stream(SharedSession session, LeasePtr lease,
                                                              AgentHitlResults results,
                                                              AgentStreamOptions stream_options);

// ---- finish ----

// Ends a session-bound stream's run and writes it into the session, whose mutex is held from the
// start of the wait until the run has been recorded.
asio::awaitable<std::expected<AgentLiveStreamResult, AgentStreamError>> finish_session_stream(SharedSession session,
                                                                                              AgentStreamHandle handle);

}  // namespace quorvantis::agent
