#pragma once
// The native failures of the agent classes as the errors of their awaitables. These mappers run in
// an awaitable's task before it takes the interpreter lock, so they call no Python API.

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/hitl_error.hpp"
#include "quorvantis/agent/stream_error.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/runtime/agent_error.hpp"

namespace quorvantis::python::agent {

// A run failure: its kind chooses the class; a cancellation carries its reason alone and a model
// failure the model error's own text, every other kind the run error's display text.
PyFutureError from_agent_error(const runtime::AgentError& error);

// A live stream's failure: a run error as above, the stream's own failures as `StreamError`.
PyFutureError stream_error_to_py(const quorvantis::agent::AgentStreamError& error);

// A refused control of a live run, always the coded `StateError`.
PyFutureError control_error_to_py(const quorvantis::agent::AgentControlError& error);

// Decisions that do not fit the waiting run become the coded `StateError`; a resumed run's failure
// is mapped as a run error.
PyFutureError hitl_error_to_py(const quorvantis::agent::AgentHitlError& error);

// A durable runtime's failure: its own kinds and the store and replay errors as `StateError`; the
// wrapped HITL, run and stream errors as their own mappers give them.
PyFutureError durability_error_to_py(const quorvantis::agent::durable::AgentDurabilityError& error);

}  // namespace quorvantis::python::agent
