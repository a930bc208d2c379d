#pragma once
// The native failures of the agent classes as the errors of their awaitables: the overload set
// `to_future_error` the bridge maps an engine operation's error through. These mappers run in an
// awaitable's task before it takes the interpreter lock, so they call no Python API.

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/hitl_error.hpp"
#include "quorvantis/agent/stream_error.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/runtime/agent_error.hpp"

namespace quorvantis::python::agent {

// A run failure: its kind chooses the class; a cancellation carries its reason alone and a model
// failure the model error's own text, every other kind the run error's display text.
PyFutureError to_future_error(const quorvantis::runtime::AgentError& error);

// A live stream's failure: a run error as above, the stream's own failures as `StreamError`.
PyFutureError to_future_error(const quorvantis::agent::AgentStreamError& error);

// A refused control of a live run, always the coded `StateError`.
PyFutureError to_future_error(const quorvantis::agent::AgentControlError& error);

// Decisions that do not fit the waiting run become the coded `StateError`; a resumed run's failure
// is mapped as a run error.
PyFutureError to_future_error(const quorvantis::agent::AgentHitlError& error);

// A durable runtime's failure: its own kinds and the store and replay errors as `StateError`; the
// wrapped HITL, run and stream errors as their own overloads give them.
PyFutureError to_future_error(const quorvantis::agent::durable::AgentDurabilityError& error);

// The failure of a session's environment while an agent class exports its state: `StateError`
// with its display text.
PyFutureError to_future_error(const environment::EnvironmentError& error);

// The names the stream's methods call.
inline constexpr PyFutureError (&from_agent_error)(const quorvantis::runtime::AgentError&) = to_future_error;
inline constexpr PyFutureError (&stream_error_to_py)(const quorvantis::agent::AgentStreamError&) = to_future_error;
inline constexpr PyFutureError (&control_error_to_py)(const quorvantis::agent::AgentControlError&) = to_future_error;
inline constexpr PyFutureError (&hitl_error_to_py)(const quorvantis::agent::AgentHitlError&) = to_future_error;
inline constexpr PyFutureError (&durability_error_to_py)(const quorvantis::agent::durable::AgentDurabilityError&) =
    to_future_error;

}  // namespace quorvantis::python::agent

namespace quorvantis::python::bridge {

struct FutureErrorMapping {
  template <typename E>
  PyFutureError operator()(const E& error) const {
    // Unqualified, so the overloads declared beside their own error types (found by their
    // namespace) count as well.
    using agent::to_future_error;
    return to_future_error(error);
  }
};

}  // namespace quorvantis::python::bridge
