#pragma once
// Final output from Python: `_native.OutputFunction` (a coroutine function the model calls like a
// tool to deliver the final output), `_native.OutputValidator` (a coroutine function that accepts
// or rejects it), `_native.OutputValue` (a typed output value) and `_native.OutputContext` (the run
// state both callbacks receive).

#include <memory>

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"

namespace quorvantis::python {

// Text as a str, JSON through its Python value, media as a list of {"media_type", "url"} dicts.
Ref output_value_to_py(const quorvantis::runtime::OutputValue& value);

// The output error a callback's exception stands for: `OutputRetry` and `ModelRetry` ask the model
// again, `OutputValidationFailed` fails; otherwise a type named "ValidationError" retries and any
// other type fails. Never fails; the lock must be held.
quorvantis::runtime::OutputValidationError py_error_to_output_validation_error(PyObject* exception);

// A new `_native.OutputContext` over `run_state`; null with an exception set.
Ref wrap_output_context(ModuleState& state, context::AgentRunState run_state);

// The shared native function or validator of a Python object, or null with TypeError set.
std::shared_ptr<const quorvantis::runtime::OutputFunction> output_function_of(ModuleState& state, PyObject* object);
std::shared_ptr<const quorvantis::runtime::OutputValidator> output_validator_of(ModuleState& state, PyObject* object);

Ref create_output_context_class(PyObject* module);
Ref create_output_function_class(PyObject* module);
Ref create_output_validator_class(PyObject* module);
Ref create_output_value_class(PyObject* module);

}  // namespace quorvantis::python
