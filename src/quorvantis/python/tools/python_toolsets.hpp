#pragma once
// The toolset factories that take Python callbacks: `_native.dynamic_toolset`, whose callbacks
// choose a toolset per run, and `_native.prepared_toolset`, whose callback rewrites the tool
// definitions of each preparation. Both return a `_native.Toolset`.

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

Ref create_dynamic_toolset(PyObject* module);
Ref create_prepared_toolset(PyObject* module);

}  // namespace quorvantis::python
