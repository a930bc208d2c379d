#pragma once
// `_native.AgentRuntime`: one native agent runtime (an agent and its one session, durable when a
// session store was given). The runtime decides its runs, its lock and its busy rule; the class
// converts arguments and results. Every operation keeps its own handle on the runtime, so the
// runtime, and the stores it holds, outlive the Python object while a future is pending.

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

// The runtime of an `AgentRuntime` instance; null (no exception) for any other object.
const quorvantis::agent::durable::AgentRuntime* agent_runtime_of(ModuleState& state, PyObject* object);

// The class, bound to `module`.
Ref create_agent_runtime_class(PyObject* module);

}  // namespace quorvantis::python::agent
