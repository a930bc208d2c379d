#pragma once
// `_native.PythonTool`: a tool whose calls run a Python coroutine function on the event loop it was
// built with. The registry runs it like any native tool.

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::python {

// The native tool behind a `_native.PythonTool`, shared, or null with TypeError set.
tools::ToolPtr python_tool_of(ModuleState& state, PyObject* object);

// Visits, or clears, the Python objects `tool` holds when it is a Python tool owned by `tool` alone
// (as `traverse_sole_owned_toolset` does for toolsets).
int traverse_sole_owned_tool(const tools::ToolPtr& tool, visitproc visit, void* arg);
void clear_sole_owned_tool(const tools::ToolPtr& tool);

Ref create_python_tool_class(PyObject* module);

}  // namespace quorvantis::python
