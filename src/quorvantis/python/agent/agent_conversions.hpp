#pragma once
// The argument conversions every agent class shares at the call: the human decisions every resume
// takes, the coded state error of a control with no live run, a control receipt as a dict, and a
// bus message read from any Python value. All run with the interpreter lock held.

#include <optional>

#include "quorvantis/agent/live/control_receipt.hpp"
#include "quorvantis/agent/session/hitl.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

// `approvals`: a mapping from tool call id to True, False or a decision mapping; `deferred_results`:
// a value whose JSON form is {"results": [...]}. None is absent. Read before anything starts.
// Nothing with a ValueError set when a decision is malformed; a value that has no JSON form raises
// the conversion's error.
std::optional<quorvantis::agent::AgentHitlResults> parse_hitl_results(ModuleState& state, PyObject* approvals,
                                                                       PyObject* deferred_results);

// Raises the engine's `StateError("no active run for session")` with the code "no_active_run", or
// RuntimeError with the same message when the errors module cannot build it; returns null.
std::nullptr_t state_error_with_code();

// {"delivery_state", "id", "kind", "pending_delivery", "run_id", "session_id"}.
Ref control_receipt_to_py(const quorvantis::agent::AgentControlReceipt& receipt);

// The value's JSON form read as a bus message; ValueError "invalid bus message: {reason}" when it
// is none (None included), or the conversion's own error.
std::optional<context::BusMessage> parse_bus_message(ModuleState& state, PyObject* object);

}  // namespace quorvantis::python::agent
