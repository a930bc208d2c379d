#include "quorvantis/python/agent/agent_session.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvantis/agent/session/operations.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

// Named: a unity batch merges the anonymous namespaces of the agent classes' files.
namespace session_methods {
namespace {

using BoxedSession = Boxed<PySession>;

Ref session_busy() { return raise(PyExc_RuntimeError, "{}", quorvantis::agent::kSessionBusy); }

constexpr auto kRun =
    signature("run", arg<std::string>("prompt")).noting_failures().returns("asyncio.Future[RunResult]");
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
  auto started = quorvantis::agent::start_leased_session_stream(self.session, std::move(lease), std::move(prompt),
                                                                std::move(*options), kPythonStreamOptions,
                                                                std::move(provider));
  if (!started) return session_busy();
  return wrap_agent_stream(call.state, std::move(*started));
}

// ---- Between runs: the session's operations ----

using quorvantis::agent::SessionOperation;
using quorvantis::agent::SessionOperationError;
using quorvantis::agent::SessionOperationResult;
using AgentIdArg = std::optional<std::string>;

std::nullptr_t raise_refusal(const SessionOperationError& error) {
  PyObject* type = error.kind() == SessionOperationError::Kind::busy ? PyExc_RuntimeError : PyExc_ValueError;
  return raise(type, "{}", error.display());
}

SessionOperationResult<SessionOperation> begin(const Call& call) {
  return SessionOperation::begin(Boxed<PySession>::of(call.self));
}

// The operation's value as Python sees it (None for none), or its refusal raised.
template <typename T>
Ref to_py(const SessionOperationResult<T>& done) {
  if (!done) return raise_refusal(done.error());
  if constexpr (std::is_void_v<T>) {
    return Ref::borrow(Py_None);
  } else {
    return conversion::serialize_to_py(*done);
  }
}

// An operation that converts nothing after the lease: `step(operation)` once begun.
template <typename Step>
Ref leased(const Call& call, Step step) {
  auto operation = begin(call);
  if (!operation) return raise_refusal(operation.error());
  return to_py(step(std::move(*operation)));
}

// ---- State, metadata and environment ----

constexpr auto kExportState =
    signature("export_state", arg<std::optional<std::string>>("mode")).noting_failures();
Ref export_state(Call call, std::optional<std::string> mode) {
  return leased(call, [&](SessionOperation operation) { return std::move(operation).export_state(mode); });
}

Ref metadata(Call call) { return to_py(quorvantis::agent::session_metadata(Boxed<PySession>::of(call.self))); }

constexpr auto kSetMetadata =
    signature("set_metadata", arg<std::string>("key"), arg<Ref>("value")).noting_failures();
Ref set_metadata(Call call, std::string key, Ref value) {
  auto json = conversion::py_to_json(call.state, value.get());
  if (!json) return nullptr;
  return leased(call, [&](SessionOperation operation) {
    return std::move(operation).set_metadata(std::move(key), std::move(*json));
  });
}

constexpr auto kSetEnvironment = signature("set_environment", arg<Ref>("environment")).noting_failures();
Ref set_environment(Call call, Ref environment) {
  auto operation = begin(call);
  if (!operation) return raise_refusal(operation.error());
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  return to_py(std::move(*operation).set_environment(std::move(provider)));
}

constexpr auto kExportEnvironmentState = signature("export_environment_state");
Ref export_environment_state(Call call) {
  auto operation = begin(call);
  if (!operation) return raise_refusal(operation.error());
  return Ref::steal(bridge::spawn_py_future(call.state, std::move(*operation).export_environment_state(),
                                             conversion::serialized));
}

// ---- The message bus ----

constexpr auto kMessageSend = signature("message_send", arg<Ref>("message")).noting_failures();
Ref message_send(Call call, Ref message) {
  auto operation = begin(call);
  if (!operation) return raise_refusal(operation.error());
  auto parsed = parse_bus_message(call.state, message.get());
  if (!parsed) return nullptr;
  return to_py(std::move(*operation).send_message(std::move(*parsed)));
}

// `message_peek`, `message_consume`, `message_subscribe` and `message_unsubscribe`: the operation
// for a subscriber, the agent's own id by default.
template <auto Operation>
Ref for_subscriber(Call call, AgentIdArg agent_id) {
  return leased(call, [&](SessionOperation operation) { return (std::move(operation).*Operation)(agent_id); });
}

consteval auto subscriber_signature(const char* name) {
  return signature(name, arg<AgentIdArg>("agent_id", none)).noting_failures();
}
constexpr auto kMessagePeek = subscriber_signature("message_peek");
constexpr auto kMessageConsume = subscriber_signature("message_consume");
constexpr auto kMessageSubscribe = subscriber_signature("message_subscribe");
constexpr auto kMessageUnsubscribe = subscriber_signature("message_unsubscribe");

}  // namespace

TypeBuilder& add_methods(TypeBuilder& builder) {
  return builder
      .method<kRun, run>("Run a prompt in the session; resolves to a RunResult.")
      .method<kStreamSignature, stream_body<start_stream>>("Start a live run of a prompt in the session and return its AgentStream.")
      .method<kExportState, export_state>(
          "Export the session's resumable state: mode \"curated\" (or None) or \"full\"; a dict.")
      .property<metadata>("metadata", "The session context's metadata, as a dict.")
      .method<kSetMetadata, set_metadata>("Set one key of the session context's metadata.")
      .method<kSetEnvironment, set_environment>(
          "Attach an environment provider to the session for later runs.")
      .method<kExportEnvironmentState, export_environment_state>(
          "Export the attached environment's state; resolves to a dict, or None without an environment.")
      .method<kMessageSend, message_send>(
          "Post a message on the session's message bus; the message as stored.")
      .method<kMessagePeek, for_subscriber<&SessionOperation::peek_messages>>(
          "The messages pending for a subscriber (the agent by default), unmarked.")
      .method<kMessageConsume, for_subscriber<&SessionOperation::consume_messages>>(
          "Take the messages pending for a subscriber (the agent by default), subscribing it if new.")
      .method<kMessageSubscribe, for_subscriber<&SessionOperation::subscribe>>(
          "Subscribe an id (the agent by default) to the message bus.")
      .method<kMessageUnsubscribe, for_subscriber<&SessionOperation::unsubscribe>>(
          "Remove an id's (the agent by default) subscription.");
}

}  // namespace session_methods

Ref wrap_agent_session(ModuleState& state, quorvantis::agent::AgentSession session) {
  return Boxed<PySession>::create(state.type(ClassSlot::agent_session),
                              PySession{quorvantis::agent::LeasedSession::of(std::move(session))});
}

Ref create_agent_session_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.AgentSession", "Python wrapper around a stateful Quorvantis agent session.");
  session_methods::add_methods(builder.holds<PySession>());
  add_session_control_methods(builder);
  return builder.build(module, ClassSlot::agent_session);
}

}  // namespace quorvantis::python::agent
