#pragma once
// `TestModel` and `FunctionModel`: models that answer without a provider, from a script or from a
// Python callable, and the coercion through which the module's entries take any model object.

#include <memory>

#include "quorvantis/model/adapter.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::model_api {

Ref create_test_model_class(PyObject* module);
Ref create_function_model_class(PyObject* module);

// The adapter for `object`: a copy of a TestModel's or FunctionModel's model (sharing its script or
// callback and its captures), or the very adapter a ProviderModel holds. Null with TypeError set for
// anything else.
std::shared_ptr<const model::ModelAdapter> py_model_from_any(ModuleState& state, PyObject* object);

}  // namespace quorvantis::python::model_api
