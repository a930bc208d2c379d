#pragma once
// `_native.PythonTool`: a tool whose calls run a Python coroutine function on the event loop it was
// built with. The registry runs it like any native tool.

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::python {

// The native tool behind a `_native.PythonTool`, shared, or null with TypeError set.
tools::ToolPtr python_tool_of(ModuleState& state, PyObject* object);

Ref create_python_tool_class(PyObject* module);

}  // namespace quorvantis::python
