#include "quorvantis/agent/session/runs.hpp"

#include <utility>

#include "quorvantis/agent/session/stream_finish.hpp"

namespace quorvantis::agent {

namespace {

void release(const LeasePtr& lease) {
  if (lease) lease->release();
}

}  // namespace

AgentSession AgentSessionSettings::session(runtime::Agent agent, const context::ResumableState* state) const {
  auto session = state ? AgentSession::from_state(std::move(agent), *state) : AgentSession(std::move(agent));
  if (environment) session.set_environment(environment);
  if (security) session.context().security = *security;
  return session;
}

AgentSessionSettings AgentSessionSettings::with_environment(
    std::shared_ptr<environment::EnvironmentProvider> environment) const {
  AgentSessionSettings settings = *this;
  if (environment) settings.environment = std::move(environment);
  return settings;
}

LeasedSession LeasedSession::of(AgentSession session) {
  return LeasedSession{std::make_shared<SessionCell>(std::move(session)), std::make_shared<SessionLeaseState>()};
}

SessionStream::SessionStream(AgentStreamHandle handle, SharedSession session, LeasePtr lease)
    : handle_(std::move(handle)), session_(std::move(session)), lease_(std::move(lease)) {}

SessionStream::SessionStream(SessionStream&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)),
      session_(std::move(other.session_)),
      lease_(std::move(other.lease_)) {}

SessionStream::~SessionStream() {
  if (handle_) (void)handle_->control.interrupt();
}

AgentStreamHandle SessionStream::take() && {
  AgentStreamHandle handle = std::move(*handle_);
  handle_.reset();
  return handle;
}

runtime::AgentTask<runtime::AgentRunResult> run_session(SharedSession session, LeasePtr lease, std::string prompt) {
  std::optional<runtime::AgentResult<runtime::AgentRunResult>> outcome;
  {
    auto guard = co_await session->lock();
    auto run = guard->run(std::move(prompt));
    outcome = co_await std::move(run);
  }
  release(lease);
  co_return std::move(*outcome);
}

runtime::AgentTask<runtime::AgentRunResult> run_agent(runtime::Agent agent, AgentSessionSettings settings,
                                                      std::string prompt) {
  auto running = run_session(std::make_shared<SessionCell>(settings.session(std::move(agent))), nullptr, std::move(prompt));
  co_return co_await std::move(running);
}

std::expected<SessionStream, SessionRefusal> start_leased_session_stream(
    SharedSession session, LeasePtr lease, std::string prompt, AgentRunOptions options,
    AgentStreamOptions stream_options, std::shared_ptr<environment::EnvironmentProvider> environment) {
  std::optional<AgentStreamHandle> handle;
  {
    auto guard = session->try_lock();
    if (!guard) return std::unexpected(SessionRefusal::busy);
    if (environment) (*guard)->set_environment(std::move(environment));
    handle = (*guard)->stream_with_run_and_stream_options(std::move(prompt), std::move(options), stream_options);
  }
  if (lease) lease->fill_active_control(handle->control_handle());
  return SessionStream(std::move(*handle), std::move(session), std::move(lease));
}

SessionStream start_agent_stream(runtime::Agent agent, const AgentSessionSettings& settings, std::string prompt,
                                 AgentRunOptions options, AgentStreamOptions stream_options) {
  auto leased = LeasedSession::of(settings.session(std::move(agent)));
  // Nobody else knows the session yet: neither its lease nor its mutex can be taken.
  auto started = start_leased_session_stream(std::move(leased.session), leased.take_stream_lease(), std::move(prompt),
                                             std::move(options), stream_options);
  return std::move(*started);
}

AgentHitlTask<runtime::AgentRunResult> resume_session_after_hitl(SharedSession session, LeasePtr lease,
                                                                 AgentHitlResults results,
                                                                 std::optional<context::AgentRunState> state) {
  std::optional<std::expected<runtime::AgentRunResult, AgentHitlError>> resumed;
  {
    auto guard = co_await session->lock();
    if (state) {
      auto resuming = guard->resume_after_hitl_for_state(*state, std::move(results));
      resumed = co_await std::move(resuming);
    } else {
      auto resuming = guard->resume_after_hitl(std::move(results));
      resumed = co_await std::move(resuming);
    }
  }
  release(lease);
  co_return std::move(*resumed);
}

AgentHitlTask<SessionStream> resume_session_after_hitl_stream(SharedSession session, LeasePtr lease,
                                                              AgentHitlResults results,
                                                              AgentStreamOptions stream_options) {
  std::optional<AgentStreamHandle> handle;
  std::optional<AgentHitlError> refused;
  {
    auto guard = co_await session->lock();
    if (results.approvals.empty() && results.deferred_results.empty()) {
      // Nothing given: only returns an earlier injection left in the context can go on.
      if (guard->context().pending_tool_returns.empty()) refused = AgentHitlError::no_waiting_run();
    } else {
      auto injecting = guard->inject_hitl_results(std::move(results));
      auto injected = co_await std::move(injecting);
      if (!injected) refused = std::move(injected.error());
    }
    if (!refused) handle = guard->stream_with_run_and_stream_options("", {}, stream_options);
  }
  if (refused) {
    release(lease);
    co_return std::unexpected(std::move(*refused));
  }
  if (lease) lease->fill_active_control(handle->control_handle());
  co_return SessionStream(std::move(*handle), std::move(session), std::move(lease));
}

asio::awaitable<std::expected<AgentLiveStreamResult, AgentStreamError>> finish_session_stream(SharedSession session,
                                                                                              AgentStreamHandle handle) {
  auto guard = co_await session->lock();
  auto finish = finish_into_session(std::move(handle), *guard);
  co_return co_await std::move(finish);
}

}  // namespace quorvantis::agent
