#pragma once
// `_native.Toolset`, the one Python face of every native toolset, and
// `_native.ToolsetLifecyclePolicy`, the settings by which a run enters, prepares and exits one.

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::python {

// A new `_native.Toolset` lending `toolset`; null with an exception set.
Ref wrap_toolset(ModuleState& state, tools::ToolsetPtr toolset);
// The shared native toolset behind a `_native.Toolset`, or null with TypeError set.
tools::ToolsetPtr toolset_of(ModuleState& state, PyObject* object);

Ref create_toolset_lifecycle_policy_class(PyObject* module);
Ref create_toolset_class(PyObject* module);

}  // namespace quorvantis::python
