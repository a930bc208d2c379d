#pragma once
// `_native.OutputPolicy` and `_native.OutputSchema`, and the readers through which every Python
// API that takes an output policy or schema also accepts a plain mapping.

#include <optional>
#include <string_view>

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"

namespace quorvantis::python {

// One of the eight mode names, exactly; false with ValueError "unsupported output mode: {name}".
bool parse_output_mode(std::string_view name, model::OutputMode& out);

// None gives no schema; an `OutputSchema` its copy; a mapping with "name" and "schema" the record
// (strict false unless given); any other mapping is itself the schema, named "output", strict.
// False with an exception set.
bool extract_output_schema(ModuleState& state, PyObject* value, std::optional<quorvantis::runtime::OutputSchema>& out);

// None gives no policy; an `OutputPolicy` its copy; a mapping its "schema", "mode", "retries",
// "allow_text_output" and "allow_image_output" (values of other types are ignored). False with an
// exception set.
bool extract_output_policy(ModuleState& state, PyObject* value, std::optional<quorvantis::runtime::OutputPolicy>& out);

Ref create_output_policy_class(PyObject* module);
Ref create_output_schema_class(PyObject* module);

}  // namespace quorvantis::python
