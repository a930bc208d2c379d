#pragma once
// `_native.AgentSession`: one conversation with an agent whose context, history and last result
// carry over from run to run. It does one thing at a time: every operation takes the session's
// lease first and fails at once as busy; a live stream started from it holds the lease until the
// stream is finished, detached and done, or dropped.
//
// No synchronous method waits for the session's mutex: a run holds it throughout, and its Python
// tools, models or stores may need this thread's interpreter lock or event loop before it can let
// go, so such a wait might never end. They try the mutex and fail as "session is busy" instead.

#include <memory>

#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/agent/agent_config.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/python/signature.hpp"

namespace quorvantis::python::agent {

// The value of an `AgentSession` object; its streams share the session.
struct PySession : quorvantis::agent::LeasedSession {};

// A new `AgentSession` over `session`; null with an exception set.
Ref wrap_agent_session(ModuleState& state, quorvantis::agent::AgentSession session);

// The one signature of `Agent.stream` and `AgentSession.stream`.
inline constexpr auto kStreamSignature =
    signature("stream", arg<std::string>("prompt"), arg<TextArgs>("instructions", none),
              arg<PythonToolArgs>("tools", none), arg<bool>("replace_tools", false),
              arg<Ref>("model_settings", none), arg<Ref>("request_params", none), arg<Ref>("output_schema", none),
              arg<Ref>("output_policy", none), arg<Ref>("trace_metadata", none),
              arg<ToolsetArgs>("toolsets", none), arg<Ref>("environment", none),
              arg<Ref>("context_metadata", none), arg<Ref>("tool_config", none), arg<Ref>("security", none))
        .noting_failures()
        .returns("AgentStream");

// The body of both stream methods (signature `kStreamSignature`), `Start(call, prompt, options,
// environment)`: the parameters after the prompt but `environment` are the run's options, which
// it converts with `py_run_options` at its own step.
template <auto Start>
inline constexpr auto stream_body = gathered<RunOptionArguments, Start, ValueRun<1, 9>, ValueRun<11, 3>>;

// `steer` and `interrupt` through the session's active-control slot, and the three resumes after
// human decisions, each taking its lease at the call before it reads its arguments (run_control.cpp).
TypeBuilder& add_session_control_methods(TypeBuilder& builder);

Ref create_agent_session_class(PyObject* module);

}  // namespace quorvantis::python::agent
