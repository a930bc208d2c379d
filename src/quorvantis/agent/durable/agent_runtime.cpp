#include "quorvantis/agent/durable/agent_runtime.hpp"

#include "quorvantis/runtime/nested_results.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/store/executor.hpp"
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
    agent_ = std::move(agent_).executor(std::make_shared<session::SessionStoreExecutor>(
        core::SessionId(session_id), admission_, session_store_));
    durability = AgentDurability{std::move(session_id),
                                 std::move(admission_),
                                 std::move(session_store_),
                                 std::make_shared<stream::DefaultDisplayMessageProjector>(),
                                 std::move(stream_archive_),
                                 std::move(replay_event_log_)};
  }
  auto app = std::move(agent_).build_app();
  auto session = state_     ? AgentSession::from_state(app.agent(), *state_)
                 : context_ ? app.session_with_context(std::move(*context_))
                            : AgentSession(app.agent());
  if (durability) bind_durable_identity(session.context().metadata, durability->session_id);
  if (security_) session.context().security = std::move(*security_);
  if (environment_) session.set_environment(std::move(environment_));
  return AgentRuntime(std::move(app), std::move(session), std::move(durability));
}

void AgentRuntime::rebind_session_to_runtime_executor() {
  auto session = AgentSession::with_context(app_.agent(), session_.context());
  session.restore_last_run_state(session_.last_run_state());
  auto& metadata = session.context().metadata;
  metadata.erase(std::string(session::kDurableRunIdKey));
  metadata.erase(std::string(runtime::kCliRunIdKey));
  session_ = std::move(session);
}

AgentSession AgentRuntime::prepared_durable_hitl_session(const context::ResumableState& state,
                                                         std::string_view session_id) const {
  return prepared_hitl_session(app_.agent(), state, session_id);
}

AgentSession AgentRuntime::prepared_fenced_durable_hitl_session(const context::ResumableState& state,
                                                                std::string_view session_id,
                                                                std::shared_ptr<session::SessionStore> store,
                                                                session::RunAdmissionLease lease) const {
  auto agent = runtime::Agent(app_.agent()).with_executor(std::make_shared<session::SessionStoreExecutor>(
      core::SessionId(std::string(session_id)), std::move(lease), std::move(store)));
  return prepared_hitl_session(std::move(agent), state, session_id);
}

}  // namespace quorvantis::agent::durable
