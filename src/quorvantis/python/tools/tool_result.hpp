#pragma once
// `_native.ToolResult`, through which a Python tool sets every part of its result, and the two
// conversions at the end of a Python tool call: a returned object into a tool result, a raised
// exception into the tool error the tool meant.

#include <cstdint>
#include <optional>
#include <string>

#include "quorvantis/base/json.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::python {

// The object a tool's coroutine returned as its result: a `_native.ToolResult` as it describes
// itself, anything else as the result's content. A value that is not JSON is an `execution` error.
// The lock must be held.
tools::ToolOutcome tool_outcome_from_py(ModuleState& state, const std::string& tool_name, PyObject* object);

// The tool error a raised exception stands for, carrying its type, text and traceback as private
// metadata. Never fails; the lock must be held.
tools::ToolError py_error_to_tool_error(ModuleState& state, const std::string& tool_name,
                                        std::optional<std::uint64_t> timeout_ms, PyObject* exception);

// The approval or deferral payload of an exception: its `metadata` (an empty object when missing
// or not JSON) with its str `reason` under "reason" when the metadata is an object.
base::Json exception_metadata(ModuleState& state, PyObject* exception);

Ref create_tool_result_class(PyObject* module);

}  // namespace quorvantis::python
