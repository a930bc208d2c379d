#pragma once
// `_native.PythonSessionStore`: a session store written in Python as a Python class, with the
// awaitable methods of the SQLite store class run by the native adapter over the store object.

#include <memory>

#include "quorvantis/python/module_state.hpp"

namespace quorvantis::session {
class SessionStore;
}  // namespace quorvantis::session

namespace quorvantis::python::store {

Ref create_python_session_store_class(PyObject* module);

// The adapter of an instance of the class (one more reference on it), or null when `value` is not
// one.
std::shared_ptr<session::SessionStore> python_session_store_handle(ModuleState& state, PyObject* value);

}  // namespace quorvantis::python::store
