#pragma once
// The methods of `_native.AgentStream` that act on its run rather than on its records: steering,
// messages and interrupts through the run's controller, which outlives the handle, and resuming
// the stream's session after a human-in-the-loop stop.

#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

// Adds `steer`, `send_message`, `interrupt`, `resume_after_hitl`, `resume_after_hitl_for_state` and
// `resume_after_hitl_stream` to the class being built.
TypeBuilder& add_stream_control_methods(TypeBuilder& builder);

}  // namespace quorvantis::python::agent
