#pragma once
// The methods of `_native.AgentSession` that read and change the session between runs: its state,
// metadata, message bus and environment (those acting on its live or waiting run: run_control.hpp).
//
// No synchronous method waits for the session's mutex: a run holds it throughout, and its Python
// tools, models or stores may need this thread's interpreter lock or event loop before it can let
// go, so such a wait might never end. They try the mutex and fail as "session is busy" instead.

#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

// `export_state`, `metadata`, `set_metadata`, `set_environment`, `export_environment_state` and the
// `message_*` methods.
TypeBuilder& add_session_state_methods(TypeBuilder& builder);

}  // namespace quorvantis::python::agent
