#pragma once
// `_native.Subagent`: an agent another agent may delegate tasks to, with the rules by which it
// inherits its parent's tools and capabilities, and the parser of the agent classes'
// `subagent_delegation_mode` argument.

#include <optional>
#include <string>

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent_delegation.hpp"
#include "quorvantis/python/capi.hpp"

namespace quorvantis::python::agent {

// A copy of the configuration of `object`, a `_native.Subagent` (the agent definition in it is
// shared, not copied again).
quorvantis::agent::subagent::SubagentConfig subagent_config(PyObject* object);

// Left out means blocking; otherwise "blocking", "async" or "blocking_and_async", exactly.
// Nothing with ValueError "unsupported subagent delegation mode: {}" for any other text.
std::optional<quorvantis::agent::SubagentDelegationMode> parse_delegation_mode(const std::optional<std::string>& text);

Ref create_subagent_class(PyObject* module);

}  // namespace quorvantis::python::agent
