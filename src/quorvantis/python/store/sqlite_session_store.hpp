#pragma once
// `_native.SqliteSessionStore`: the durable SQLite session store as a Python class.

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python::store {

Ref create_sqlite_session_store_class(PyObject* module);

}  // namespace quorvantis::python::store
