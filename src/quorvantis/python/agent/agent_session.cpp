#include "quorvantis/python/agent/agent_session.hpp"

#include <string>
#include <utility>

#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

using BoxedSession = Boxed<PySession>;

Ref session_busy() { return raise(PyExc_RuntimeError, "{}", quorvantis::agent::kSessionBusy); }

constexpr auto kRun = signature("run", arg<std::string>("prompt")).noting_failures();
Ref run(Call call, std::string prompt) {
  const PySession& self = BoxedSession::of(call.self);
  auto lease = self.take_lease();
  if (!lease) return session_busy();
  // Should the bridge fail, the unstarted run is dropped with its lease.
  return spawn_run_result(call.state, quorvantis::agent::run_session(self.session, std::move(lease), std::move(prompt)));
}

// Every failure from the lease on drops the lease, which gives the session back.
Ref start_stream(Call call, std::string prompt, RunOptionArguments arguments, Ref environment) {
  const PySession& self = BoxedSession::of(call.self);
  auto lease = self.take_stream_lease();
  if (!lease) return session_busy();
  auto options = py_run_options(call.state, arguments);
  if (!options) return nullptr;
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  if (!bridge::shared_runtime()) return nullptr;
  auto started = quorvantis::agent::start_session_stream(self.session, std::move(lease), std::move(prompt),
                                                         std::move(*options), kPythonStreamOptions, std::move(provider));
  if (!started) return session_busy();
  return wrap_agent_stream(call.state, std::move(*started));
}

}  // namespace

Ref wrap_agent_session(ModuleState& state, quorvantis::agent::AgentSession session) {
  return BoxedSession::create(state.type(ClassSlot::agent_session),
                              PySession{quorvantis::agent::LeasedSession::of(std::move(session))});
}

Ref create_agent_session_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.AgentSession", "Python wrapper around a stateful Quorvantis agent session.");
  builder.holds<PySession>()
      .method<kRun, run>("Run a prompt in the session; resolves to a RunResult.")
      .method<kStreamSignature, stream_body<start_stream>>("Start a live run of a prompt in the session and return its AgentStream.");
  add_session_state_methods(builder);
  add_session_control_methods(builder);
  return builder.build(module, ClassSlot::agent_session);
}

}  // namespace quorvantis::python::agent
