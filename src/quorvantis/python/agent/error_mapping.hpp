#pragma once
// The native failures of the agent classes as the errors of their awaitables. These mappers run in
// an awaitable's task before it takes the interpreter lock, so they call no Python API.

#include "quorvantis/python/future_error.hpp"
#include "quorvantis/runtime/agent_error.hpp"

namespace quorvantis::python::agent {

// A run failure: its kind chooses the class; a cancellation carries its reason alone and a model
// failure the model error's own text, every other kind the run error's display text.
PyFutureError from_agent_error(const runtime::AgentError& error);

}  // namespace quorvantis::python::agent
