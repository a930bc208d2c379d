#include "quorvantis/python/agent/session_factories.hpp"

#include <memory>
#include <utility>

#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/lease.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

using quorvantis::agent::AgentSession;

// The `environment` argument, else the agent's own provider, attached to `session`; then the
// agent's security configuration replaces the session's. False with an exception set.
bool apply_agent_settings(ModuleState& state, const PyAgent& record, PyObject* environment, AgentSession& session) {
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(state, environment, provider)) return false;
  if (!provider) provider = record.environment.provider;
  if (provider) session.set_environment(std::move(provider));
  if (record.security) session.context().security = *record.security;
  return true;
}

}  // namespace

Ref start_agent_stream(Call call, std::string prompt, Ref environment, RunOptionArguments arguments) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  AgentSession session(record.agent);
  if (!apply_agent_settings(call.state, record, environment.get(), session)) return nullptr;
  // The per-call `security` and `tool_config` are this run's overrides, not the session's.
  auto options = py_run_options(call.state, arguments);
  if (!options) return nullptr;
  auto handle = start_session_stream(session, std::move(prompt), std::move(*options));
  if (!handle) return nullptr;
  // The private session's lease, held by the stream: the stream's resumes take it as a session's do.
  auto leases = std::make_shared<SessionLeaseState>();
  auto lease = PySessionOperationLease::acquire(leases, true, leases->next_operation_id());
  lease->fill_active_control(handle->control_handle());
  return wrap_agent_stream(call.state, std::move(*handle), std::make_shared<SessionCell>(std::move(session)),
                           std::move(lease));
}

Ref agent_new_session(Call call, Ref environment) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  AgentSession session(record.agent);
  if (!apply_agent_settings(call.state, record, environment.get(), session)) return nullptr;
  return wrap_agent_session(call.state, std::move(session));
}

// The state is read before the environment: a bad state is reported first.
Ref agent_session_from_state(Call call, Ref state, Ref environment) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  auto json = conversion::py_to_json(call.state, state.get());
  if (!json) return nullptr;
  auto restored = conversion::decode_record<context::ResumableState>(*json, "session state");
  if (!restored) return nullptr;
  auto session = AgentSession::from_state(record.agent, *restored);
  if (!apply_agent_settings(call.state, record, environment.get(), session)) return nullptr;
  return wrap_agent_session(call.state, std::move(session));
}

}  // namespace quorvantis::python::agent
