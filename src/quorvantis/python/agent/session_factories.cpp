#include "quorvantis/python/agent/session_factories.hpp"

#include <memory>
#include <utility>

#include "quorvantis/agent/session_runs.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

using quorvantis::agent::AgentSession;
using quorvantis::agent::AgentSessionSettings;

// The agent's settings, with the `environment` argument, when given, in place of the agent's own
// provider. Nothing with an exception set.
std::optional<AgentSessionSettings> session_settings(ModuleState& state, const PyAgent& record, PyObject* environment) {
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(state, environment, provider)) return std::nullopt;
  AgentSessionSettings settings = record.session_settings();
  if (provider) settings.environment = std::move(provider);
  return settings;
}

}  // namespace

Ref start_agent_stream(Call call, std::string prompt, Ref environment, RunOptionArguments arguments) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  auto settings = session_settings(call.state, record, environment.get());
  if (!settings) return nullptr;
  // The per-call `security` and `tool_config` are this run's overrides, not the session's.
  auto options = py_run_options(call.state, arguments);
  if (!options) return nullptr;
  if (!bridge::shared_runtime()) return nullptr;
  return wrap_agent_stream(call.state, quorvantis::agent::start_agent_stream(record.agent, *settings, std::move(prompt),
                                                                             std::move(*options), kPythonStreamOptions));
}

Ref agent_new_session(Call call, Ref environment) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  auto settings = session_settings(call.state, record, environment.get());
  if (!settings) return nullptr;
  AgentSession session(record.agent);
  settings->apply_to(session);
  return wrap_agent_session(call.state, std::move(session));
}

// The state is read before the environment: a bad state is reported first.
Ref agent_session_from_state(Call call, Ref state, Ref environment) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  auto json = conversion::py_to_json(call.state, state.get());
  if (!json) return nullptr;
  auto restored = conversion::decode_record<context::ResumableState>(*json, "session state");
  if (!restored) return nullptr;
  auto settings = session_settings(call.state, record, environment.get());
  if (!settings) return nullptr;
  auto session = AgentSession::from_state(record.agent, *restored);
  settings->apply_to(session);
  return wrap_agent_session(call.state, std::move(session));
}

}  // namespace quorvantis::python::agent
