#include "quorvantis/python/agent/agent_session_methods.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/session_operations.hpp"
#include "quorvantis/async/mutex.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/agent/agent_session.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/bridge.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

// Named: a unity batch merges the anonymous namespaces of the stream's and the session's methods.
namespace session_state {
namespace {

using quorvantis::agent::AgentSession;
using SessionGuard = async::MutexGuard<AgentSession>;
using AgentIdArg = std::optional<std::string>;

constexpr const char* kEnvironmentNone = "environment must not be None";

const PySession& session_of(PyObject* self) { return Boxed<PySession>::of(self); }

quorvantis::agent::LeasePtr take_lease(const PySession& self) {
  auto lease = self.take_lease();
  if (!lease) raise(PyExc_RuntimeError, "{}", quorvantis::agent::kSessionBusy);
  return lease;
}

// Tried, never waited for (see the header).
std::optional<SessionGuard> try_session(const PySession& self) {
  auto guard = self.session->try_lock();
  if (!guard) raise(PyExc_RuntimeError, "{}", quorvantis::agent::kSessionBusy);
  return guard;
}

// A synchronous operation under the lease: `body(session)` builds its result while the mutex is
// held; the mutex goes back before the lease.
template <typename Body>
Ref under_lease(PyObject* self_object, Body body) {
  auto access = session_of(self_object).try_access();
  if (!access) return raise(PyExc_RuntimeError, "{}", quorvantis::agent::kSessionBusy);
  return body(*access->session);
}

std::string subscriber(const AgentSession& session, AgentIdArg agent_id) {
  return agent_id ? std::move(*agent_id) : session.context().agent_id.str();
}

// ---- State, metadata and environment ----

constexpr auto kExportState =
    signature("export_state", arg<std::optional<std::string>>("mode")).noting_failures();
Ref export_state(Call call, std::optional<std::string> mode) {
  return under_lease(call.self, [&](AgentSession& session) -> Ref {
    if (!mode || *mode == "curated") return conversion::serialize_to_py(session.export_state());
    if (*mode == "full") return conversion::serialize_to_py(session.export_full_state());
    return raise(PyExc_ValueError, "unsupported export mode: {}", *mode);
  });
}

Ref metadata(Call call) {
  auto session = try_session(session_of(call.self));
  if (!session) return nullptr;
  return conversion::json_to_py(base::Json((*session)->context().metadata));
}

// Under the lease although it changes no run: a live stream runs on its own copy of the context and
// writes it back at its end, so a value set meanwhile would be reported stored and then be lost.
constexpr auto kSetMetadata =
    signature("set_metadata", arg<std::string>("key"), arg<Ref>("value")).noting_failures();
Ref set_metadata(Call call, std::string key, Ref value) {
  auto json = conversion::py_to_json(call.state, value.get());
  if (!json) return nullptr;
  return under_lease(call.self, [&](AgentSession& session) -> Ref {
    session.context().metadata.insert_or_assign(std::move(key), std::move(*json));
    return Ref::borrow(Py_None);
  });
}

constexpr auto kSetEnvironment = signature("set_environment", arg<Ref>("environment")).noting_failures();
Ref set_environment(Call call, Ref environment) {
  const PySession& self = session_of(call.self);
  auto lease = take_lease(self);
  if (!lease) return nullptr;
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  if (!provider) return raise(PyExc_ValueError, "{}", kEnvironmentNone);
  auto session = try_session(self);
  if (!session) return nullptr;
  (*session)->set_environment(std::move(provider));
  return Ref::borrow(Py_None);
}

// The lease is only a busy check: it goes back when this returns, and the task runs without it.
constexpr auto kExportEnvironmentState = signature("export_environment_state");
Ref export_environment_state(Call call) {
  const PySession& self = session_of(call.self);
  auto lease = take_lease(self);
  if (!lease) return nullptr;
  return Ref::steal(bridge::spawn_py_future(call.state, quorvantis::agent::export_session_environment_state(self.session),
                                             [](std::optional<environment::EnvironmentState>&& state) {
                                               return conversion::serialize_to_py(state);
                                             }));
}

// ---- The message bus ----

constexpr auto kMessageSend = signature("message_send", arg<Ref>("message")).noting_failures();
Ref message_send(Call call, Ref message) {
  const PySession& self = session_of(call.self);
  auto lease = take_lease(self);
  if (!lease) return nullptr;
  auto parsed = parse_bus_message(call.state, message.get());
  if (!parsed) return nullptr;
  auto session = try_session(self);
  if (!session) return nullptr;
  return conversion::serialize_to_py((*session)->context().send_message(std::move(*parsed)));
}

constexpr auto kMessagePeek = signature("message_peek", arg<AgentIdArg>("agent_id", none)).noting_failures();
Ref message_peek(Call call, AgentIdArg agent_id) {
  return under_lease(call.self, [&](AgentSession& session) {
    auto id = subscriber(session, std::move(agent_id));
    return conversion::serialize_to_py(session.context().message_bus.peek(id));
  });
}

constexpr auto kMessageConsume =
    signature("message_consume", arg<AgentIdArg>("agent_id", none)).noting_failures();
Ref message_consume(Call call, AgentIdArg agent_id) {
  return under_lease(call.self, [&](AgentSession& session) {
    auto id = subscriber(session, std::move(agent_id));
    return conversion::serialize_to_py(session.context().consume_messages_for(id));
  });
}

constexpr auto kMessageSubscribe =
    signature("message_subscribe", arg<AgentIdArg>("agent_id", none)).noting_failures();
Ref message_subscribe(Call call, AgentIdArg agent_id) {
  return under_lease(call.self, [&](AgentSession& session) {
    session.context().message_bus.subscribe(subscriber(session, std::move(agent_id)));
    return Ref::borrow(Py_None);
  });
}

constexpr auto kMessageUnsubscribe =
    signature("message_unsubscribe", arg<AgentIdArg>("agent_id", none)).noting_failures();
Ref message_unsubscribe(Call call, AgentIdArg agent_id) {
  return under_lease(call.self, [&](AgentSession& session) {
    session.context().message_bus.unsubscribe(subscriber(session, std::move(agent_id)));
    return Ref::borrow(Py_None);
  });
}

}  // namespace

TypeBuilder& add_methods(TypeBuilder& builder) {
  return builder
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
      .method<kMessagePeek, message_peek>(
          "The messages pending for a subscriber (the agent by default), unmarked.")
      .method<kMessageConsume, message_consume>(
          "Take the messages pending for a subscriber (the agent by default), subscribing it if new.")
      .method<kMessageSubscribe, message_subscribe>(
          "Subscribe an id (the agent by default) to the message bus.")
      .method<kMessageUnsubscribe, message_unsubscribe>(
          "Remove an id's (the agent by default) subscription.");
}

}  // namespace session_state

TypeBuilder& add_session_state_methods(TypeBuilder& builder) { return session_state::add_methods(builder); }

}  // namespace quorvantis::python::agent
