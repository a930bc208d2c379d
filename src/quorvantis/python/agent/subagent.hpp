#pragma once
// `_native.Subagent`: an agent another agent may delegate tasks to, with the rules by which it
// inherits its parent's tools and capabilities.

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/python/capi.hpp"

namespace quorvantis::python::agent {

// A copy of the configuration of `object`, a `_native.Subagent` (the agent definition in it is
// shared, not copied again).
quorvantis::agent::subagent::SubagentConfig subagent_config(PyObject* object);

Ref create_subagent_class(PyObject* module);

}  // namespace quorvantis::python::agent
