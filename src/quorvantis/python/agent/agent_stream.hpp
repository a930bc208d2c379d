#pragma once
// `_native.AgentStream`: the Python handle on one live run (`agent::BoundStream`, which decides
// everything of the run). It receives the run's records one at a time, reads its status, finishes
// it (`join`, `result`, or in the background after `detach`) and reads its recoverable state.

#include <memory>

#include "quorvantis/agent/handles/bound_stream.hpp"
#include "quorvantis/agent/session/runs.hpp"
#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

// Every stream this module starts: a run that waits for its reader rather than dropping a record.
inline constexpr quorvantis::agent::AgentStreamOptions kPythonStreamOptions{
    quorvantis::agent::kDefaultStreamBufferSize, quorvantis::agent::AgentStreamDropPolicy::backpressure};

// The value of an `AgentStream` object. A pending `join` or `result` shares the stream, so dropping
// the object then interrupts nothing.
struct PyAgentStream {
  std::shared_ptr<quorvantis::agent::BoundStream> core;
};

// A new `AgentStream` over a started run, bound to its session (may be null) and holding its lease
// (may be null). Null with an exception set; the run is then interrupted and the lease released.
Ref wrap_agent_stream(ModuleState& state, quorvantis::agent::SessionStream stream);

// The same for a stream bound to a runtime instead of a session.
Ref wrap_runtime_stream(ModuleState& state, quorvantis::agent::AgentStreamHandle handle,
                        quorvantis::agent::durable::AgentRuntimeStreamFinish runtime);

// `steer`, `send_message` and `interrupt` through the run's controller, which outlives the handle,
// and the three resumes of the stream's session (run_control.cpp, with the session's own).
TypeBuilder& add_stream_control_methods(TypeBuilder& builder);

Ref create_agent_stream_class(PyObject* module);

}  // namespace quorvantis::python::agent
