#pragma once
// `_native.CapabilityBundle`, which packages instructions, tools, settings, output checks and run
// hooks for an agent, and `_native.PythonCapability`, a run-start hook written in Python.

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/runtime/capabilities/capability_bundle.hpp"

namespace quorvantis::python {

// The shared native bundle of a `_native.CapabilityBundle`, or null with TypeError set.
quorvantis::runtime::CapabilityBundlePtr capability_bundle_of(ModuleState& state, PyObject* object);

Ref create_capability_bundle_class(PyObject* module);
Ref create_python_capability_class(PyObject* module);

}  // namespace quorvantis::python
