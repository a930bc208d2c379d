#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/run_liveness.hpp"

#include "quorvantis/agent/session/environment_state.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/runtime/tool_calls/nested_results.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/store/executor.hpp"
#include "quorvantis/session/store/store.hpp"
#include "quorvantis/stream/display/projector.hpp"

namespace quorvantis::agent::durable {

namespace {

// The non-empty text under the durable-session key, if any.
AgentSession prepared_hitl_session(runtime::Agent agent, const context::ResumableState& state,
                                   std::string_view session_id) {
  auto session = AgentSession::from_state(std::move(agent), state);
  auto& metadata = session.context().metadata;
  metadata.erase(std::string(session::kDurableRunIdKey));
  bind_durable_identity(metadata, session_id);
  return session;
}

}  // namespace

AgentRuntimeBuilder AgentRuntimeBuilder::environment(
    std::shared_ptr<environment::EnvironmentProvider> provider) && {
  environment_ = std::move(provider);
  return std::move(*this);
}

AgentRuntimeBuilder AgentRuntimeBuilder::session_store(std::shared_ptr<session::SessionStore> store) && {
  session_store_ = std::move(store);
  return std::move(*this);
}

AgentRuntimeBuilder AgentRuntimeBuilder::stream_archive(std::shared_ptr<stream::StreamArchive> archive) && {
  stream_archive_ = std::move(archive);
  return std::move(*this);
}

AgentRuntimeBuilder AgentRuntimeBuilder::replay_event_log(std::shared_ptr<stream::ReplayEventLog> log) && {
  replay_event_log_ = std::move(log);
  return std::move(*this);
}

AgentRuntimeBuilder AgentRuntimeBuilder::durable_session_id(std::string id) && {
  durable_session_id_ = std::move(id);
  return std::move(*this);
}

AgentRuntimeBuilder AgentRuntimeBuilder::state(context::ResumableState state) && {
  state_ = std::move(state);
  context_.reset();
  return std::move(*this);
}

AgentRuntimeBuilder AgentRuntimeBuilder::security(context::SecurityConfig security) && {
  security_ = std::move(security);
  return std::move(*this);
}

AgentRuntimeBuilder AgentRuntimeBuilder::options(AgentRuntimeOptions options) && {
  if (options.session_store) session_store_ = std::move(options.session_store);
  if (options.durable_session_id) durable_session_id_ = std::move(options.durable_session_id);
  if (options.stream_archive) stream_archive_ = std::move(options.stream_archive);
  if (options.replay_event_log) replay_event_log_ = std::move(options.replay_event_log);
  if (options.environment) environment_ = std::move(options.environment);
  if (options.security) security_ = std::move(options.security);
  if (options.state) return std::move(*this).state(std::move(*options.state));
  return std::move(*this);
}

std::string AgentRuntimeBuilder::choose_session_id() const {
  if (durable_session_id_) return *durable_session_id_;
  if (context_) {
    if (auto id = session::durable_identity_text(context_->metadata, session::kDurableSessionIdKey)) return std::move(*id);
  }
  if (state_) {
    if (auto id = session::durable_identity_text(state_->metadata, session::kDurableSessionIdKey)) return std::move(*id);
  }
  return core::SessionId::generate().str();
}

AgentRuntime AgentRuntimeBuilder::build() && {
  std::optional<AgentDurability> durability;
  if (session_store_) {
    auto session_id = choose_session_id();
    std::shared_ptr<RunLiveness> liveness;
    session::SessionStoreExecutor::RunWatch watch;
    if (!admission_) {
      liveness = std::make_shared<RunLiveness>(session_store_, core::SessionId(session_id));
      watch = [liveness](const core::RunId& run_id) { liveness->keep(run_id); };
    }
    agent_ = std::move(agent_).executor(std::make_shared<session::SessionStoreExecutor>(
        core::SessionId(session_id), admission_, session_store_, std::move(watch)));
    // In order: the recorder and the session records share the store before the whole store takes it.
    durability = AgentDurability{
        .recorder = RunRecorder(std::move(session_id), std::move(admission_), session_store_,
                                std::make_shared<stream::DefaultDisplayMessageProjector>(),
                                std::move(stream_archive_), std::move(replay_event_log_)),
        .sessions = session_store_,
        .store = std::move(session_store_),
        .liveness = std::move(liveness)};
  }
  auto app = std::move(agent_).build_app();
  auto session = state_     ? AgentSession::from_state(app.agent(), *state_)
                 : context_ ? app.session_with_context(std::move(*context_))
                            : AgentSession(app.agent());
  if (durability) bind_durable_identity(session.context().metadata, durability->recorder.session_id);
  if (security_) session.context().security = std::move(*security_);
  if (environment_) session.set_environment(std::move(environment_));
  return AgentRuntime(std::move(app), std::move(session), std::move(durability));
}

AgentRuntime::AgentRuntime(AgentApp app, AgentSession session, std::optional<AgentDurability> durability)
    : core_(std::make_shared<Core>(std::move(app), std::move(session), std::move(durability))) {}

// The entries that wait are plain functions over coroutines that keep their own handle: the caller's
// handle may be gone before the coroutine first runs.
boost::asio::awaitable<AgentRuntime::Hold> AgentRuntime::hold() const { return hold_shared(share()); }

boost::asio::awaitable<AgentRuntime::Hold> AgentRuntime::hold_shared(AgentRuntime runtime) {
  auto guard = co_await runtime.core_->lock.lock();
  co_return Hold(std::move(runtime), std::move(guard));
}

std::expected<AgentRuntime::Hold, AgentRuntimeBusy> AgentRuntime::try_hold() const {
  auto guard = core_->lock.try_lock();
  if (!guard) return std::unexpected(AgentRuntimeBusy{});
  return Hold(share(), std::move(*guard));
}

// The synchronous members never wait for the lock: the run holding it may need the caller's thread
// before it can end, and such a wait would never return.
std::expected<context::ResumableState, AgentRuntimeBusy> AgentRuntime::export_state() const {
  auto held = try_hold();
  if (!held) return base::forward_error(held);
  return core_->session.export_state();
}

std::expected<context::ResumableState, AgentRuntimeBusy> AgentRuntime::export_full_state() const {
  auto held = try_hold();
  if (!held) return base::forward_error(held);
  return core_->session.export_full_state();
}

std::expected<void, AgentRuntimeBusy> AgentRuntime::set_environment(
    std::shared_ptr<environment::EnvironmentProvider> provider) {
  auto held = try_hold();
  if (!held) return base::forward_error(held);
  core_->session.set_environment(std::move(provider));
  return {};
}

namespace {

boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
environment_state_held(boost::asio::awaitable<AgentRuntime::Hold> holding) {
  auto held = co_await std::move(holding);
  auto exporting = agent::export_environment_state(held->session());
  co_return co_await std::move(exporting);
}

boost::asio::awaitable<std::expected<session::SessionResumeSnapshot, AgentDurabilityError>> resume_snapshot_held(
    boost::asio::awaitable<AgentRuntime::Hold> holding, core::SessionId session_id, core::RunId run_id) {
  auto held = co_await std::move(holding);
  if (!held->durability()) co_return std::unexpected(AgentDurabilityError::not_bound());
  auto loading = held->durability()->store->resume_snapshot(session_id, run_id);
  auto snapshot = co_await std::move(loading);
  if (!snapshot) co_return std::unexpected(AgentDurabilityError::store(std::move(snapshot.error())));
  co_return std::move(*snapshot);
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
AgentRuntime::export_environment_state() const {
  return environment_state_held(hold());
}

boost::asio::awaitable<std::expected<session::SessionResumeSnapshot, AgentDurabilityError>>
AgentRuntime::resume_snapshot(core::SessionId session_id, core::RunId run_id) const {
  return resume_snapshot_held(hold(), std::move(session_id), std::move(run_id));
}

std::optional<std::string_view> AgentRuntime::durable_session_id() const {
  if (!core_->durability) return std::nullopt;
  return core_->durability->recorder.session_id;
}

void AgentRuntime::set_durable_timing(AdmissionHeartbeatOptions timing) {
  if (core_->durability && core_->durability->liveness) core_->durability->liveness->set_timing(timing);
  core_->durable_timing = std::move(timing);
}

const AgentApp& AgentRuntime::app() const { return core_->app; }
const AgentSession& AgentRuntime::session() const { return core_->session; }
AgentSession& AgentRuntime::session() { return core_->session; }
const std::optional<AgentDurability>& AgentRuntime::durability() const { return core_->durability; }
std::optional<AgentDurability>& AgentRuntime::durability() { return core_->durability; }

void AgentRuntime::rebind_session_to_runtime_executor() {
  auto session = AgentSession::with_context(core_->app.agent(), core_->session.context());
  session.restore_last_run_state(core_->session.last_run_state());
  auto& metadata = session.context().metadata;
  metadata.erase(std::string(session::kDurableRunIdKey));
  metadata.erase(std::string(runtime::kCliRunIdKey));
  core_->session = std::move(session);
}

AgentSession AgentRuntime::prepared_durable_hitl_session(const context::ResumableState& state,
                                                         std::string_view session_id) const {
  return prepared_hitl_session(core_->app.agent(), state, session_id);
}

AgentSession AgentRuntime::prepared_fenced_durable_hitl_session(const context::ResumableState& state,
                                                                std::string_view session_id,
                                                                std::shared_ptr<session::SessionStore> store,
                                                                session::RunAdmissionLease lease) const {
  auto agent = runtime::Agent(core_->app.agent()).with_executor(std::make_shared<session::SessionStoreExecutor>(
      core::SessionId(std::string(session_id)), std::move(lease), std::move(store)));
  return prepared_hitl_session(std::move(agent), state, session_id);
}

}  // namespace quorvantis::agent::durable
