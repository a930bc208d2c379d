#pragma once
// The human decisions every resume method takes, approvals and deferred results, read from their
// Python forms at the call, before anything starts.

#include <optional>

#include "quorvantis/agent/hitl.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

// `approvals`: a mapping from tool call id to True, False or a decision mapping; `deferred_results`:
// a value whose JSON form is {"results": [...]}. None is absent. Nothing with a ValueError
// set when a decision is malformed; a value that has no JSON form raises the conversion's error.
std::optional<quorvantis::agent::AgentHitlResults> parse_hitl_results(ModuleState& state, PyObject* approvals,
                                                                       PyObject* deferred_results);

}  // namespace quorvantis::python::agent
