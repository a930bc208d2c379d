#pragma once
// `ProviderModel`: the Python handle on a model adapter that talks to a real provider, made only by
// its static factories (a compact model id, one factory per wire protocol, the Codex OAuth model).

#include <memory>

#include "quorvantis/model/adapter.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::model_api {

Ref create_provider_model_class(PyObject* module);

// The adapter a `ProviderModel` instance holds (shared, never copied); null for any other object.
std::shared_ptr<const model::ModelAdapter> provider_model_adapter(ModuleState& state, PyObject* object);

// RuntimeError carrying the error's display text; returns null.
std::nullptr_t raise_model_error(const model::ModelError& error);

}  // namespace quorvantis::python::model_api
