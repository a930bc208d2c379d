#pragma once
// `ModelSettings` and `RequestParams`: immutable Python values of the two per-request records, and
// the readers through which every entry that takes settings or parameters accepts them (an
// instance, or any value whose JSON form is the record).

#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/model/request_records.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::model_api {

// "quorvantis._native.Name": the dotted name that binds a class to `module`.
std::string qualified_class_name(PyObject* module, std::string_view name);

Ref create_model_settings_class(PyObject* module);
Ref create_request_params_class(PyObject* module);

// None (or null) leaves `out` empty; a `ModelSettings` instance gives a copy of its settings; any
// other value is read from its JSON form, which must be an object (ValueError "invalid model
// settings: …"). False with an exception set.
bool extract_model_settings(ModuleState& state, PyObject* value, std::optional<model::ModelSettings>& out);
// The same for `RequestParams` and the request parameters ("invalid request params: …").
bool extract_request_params(ModuleState& state, PyObject* value,
                            std::optional<model::ModelRequestParameters>& out);

}  // namespace quorvantis::python::model_api
