#pragma once
// `_native.AgentSession`: one conversation with an agent whose context, history and last result
// carry over from run to run. It does one thing at a time: every operation takes the session's
// lease first and fails at once as busy; a live stream started from it holds the lease until the
// stream is finished, detached and done, or dropped.

#include <memory>

#include "quorvantis/agent/session.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/agent/lease.hpp"
#include "quorvantis/python/agent/run_options.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/python/signature.hpp"

namespace quorvantis::python::agent {

// The value of an `AgentSession` object; its streams share the session.
struct PySession {
  SharedSession session;
  std::shared_ptr<SessionLeaseState> leases;
};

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
        .noting_failures();

// The per-run options among a stream call's bound arguments.
RunOptionArguments stream_run_options(TextArgs instructions,
                                      PythonToolArgs tools, bool replace_tools,
                                      Ref model_settings, Ref request_params, Ref output_schema, Ref output_policy,
                                      Ref trace_metadata, ToolsetArgs toolsets,
                                      Ref context_metadata, Ref tool_config, Ref security);

// Starts the run of `session` (whose lock the caller holds) with `options` on the shared runtime.
// Nothing, with RuntimeError set, when the runtime cannot start.
std::optional<quorvantis::agent::AgentStreamHandle> start_session_stream(const quorvantis::agent::AgentSession& session,
                                                                         std::string prompt,
                                                                         quorvantis::agent::AgentRunOptions options);

Ref create_agent_session_class(PyObject* module);

}  // namespace quorvantis::python::agent
