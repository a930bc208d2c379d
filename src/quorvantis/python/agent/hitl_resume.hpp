#pragma once
// Resuming a session's waiting run after human decisions, for `AgentSession` and for the
// `AgentStream`s bound to a session alike. Each call takes the resume's lease at once
// (`agent::take_resume_lease`; "session is busy"), reads its arguments, and starts the awaitable.
// The lock must be held; null with an exception set.

#include <memory>

#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

// The session a resume acts on and the lease state of its operations (null: none is taken).
using ResumeTarget = quorvantis::agent::LeasedSession;

// Injects the decisions into the session's waiting run and runs it to its next stop; a `RunResult`.
Ref resume_after_hitl(ModuleState& state, const ResumeTarget& target, PyObject* approvals,
                      PyObject* deferred_results);

// The same against the given run state, read as "run state" before the decisions.
Ref resume_after_hitl_for_state(ModuleState& state, const ResumeTarget& target, PyObject* run_state,
                                PyObject* approvals, PyObject* deferred_results);

// Injects the decisions (none given: the context's pending tool returns must be there already) and
// starts the continuation as a live run; an `AgentStream` that holds the lease and whose control
// fills the session's active-control slot.
Ref resume_after_hitl_stream(ModuleState& state, const ResumeTarget& target, PyObject* approvals,
                             PyObject* deferred_results);

}  // namespace quorvantis::python::agent
