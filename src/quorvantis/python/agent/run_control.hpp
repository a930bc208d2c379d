#pragma once
// The methods `_native.AgentStream` and `_native.AgentSession` share that act on a live or waiting
// run rather than on records or state: steering, messages and interrupts through the run's
// control, and resuming the session's waiting run after human decisions. Each resume takes its
// lease at the call (`agent::take_resume_lease`; "session is busy") before it reads its arguments.

#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

// `steer`, `send_message` and `interrupt` through the run's controller, which outlives the handle,
// and the three resumes of the stream's session.
TypeBuilder& add_stream_control_methods(TypeBuilder& builder);

// `steer` and `interrupt` through the session's active-control slot, and the three resumes.
TypeBuilder& add_session_control_methods(TypeBuilder& builder);

}  // namespace quorvantis::python::agent
