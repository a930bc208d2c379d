#pragma once
// `_native.SqliteSessionStore`: the durable SQLite session store as a Python class.

#include <memory>

#include "quorvantis/python/module_state.hpp"

namespace quorvantis::session {
class SessionStore;
}  // namespace quorvantis::session

namespace quorvantis::python::store {

Ref create_sqlite_session_store_class(PyObject* module);

// The store of an instance of the class (one more reference on it), or null when `value` is not one.
std::shared_ptr<session::SessionStore> sqlite_session_store_handle(ModuleState& state, PyObject* value);

}  // namespace quorvantis::python::store
