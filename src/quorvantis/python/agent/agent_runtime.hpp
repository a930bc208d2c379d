#pragma once
// `_native.AgentRuntime`: one native agent runtime (an agent and its one session, durable when a
// session store was given) behind the runtime lock, an asynchronous mutex granted in request order.
// Every task that touches the runtime holds the lock for its whole native operation and keeps its
// own handle on it, so the runtime, and the stores it holds, outlive the Python object while a
// future is pending.

#include <memory>
#include <optional>
#include <string>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/async/mutex.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

using RuntimeLock = async::Mutex<quorvantis::agent::durable::AgentRuntime>;

struct PyAgentRuntime {
  std::shared_ptr<RuntimeLock> runtime;
  // Durability is fixed at construction, so the id is copied here and read without the lock.
  std::optional<std::string> durable_session_id;
};

// The runtime lock of an `AgentRuntime` instance; null (no exception) for any other object.
std::shared_ptr<RuntimeLock> agent_runtime_lock(ModuleState& state, PyObject* object);

// The class, bound to `module`.
Ref create_agent_runtime_class(PyObject* module);

}  // namespace quorvantis::python::agent
