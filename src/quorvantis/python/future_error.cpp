#include "quorvantis/python/future_error.hpp"

#include <array>
#include <string_view>

#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

namespace quorvantis::python {

namespace {

constexpr const char* kErrorsModule = "quorvantis.errors";
constexpr std::array<std::string_view, 9> kClassNames = {
    "QuorvantisError", "AgentError", "ModelError", "ToolError", "OutputError",
    "Cancelled",       "StreamError", "StateError", "StateError",
};

}  // namespace

Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

void restore_exception(Ref exception) {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

PyFutureError PyFutureError::from_exception(PyObject* exception) {
  return PyFutureError(Kind::quorvantis, describe_exception(exception));
}

PyFutureError PyFutureError::from_current_exception() {
  Ref exception = fetch_exception();
  if (!exception) return PyFutureError(Kind::quorvantis, "unknown error");
  return from_exception(exception.get());
}

std::string_view PyFutureError::class_name() const { return kClassNames[static_cast<std::size_t>(kind_)]; }

Ref PyFutureError::to_exception() const {
  Ref message = new_str(message_);
  if (!message) return nullptr;
  Ref cls;
  if (Ref module = Ref::check(PyImport_ImportModule(kErrorsModule))) {
    std::string name(class_name());
    cls = Ref::check(PyObject_GetAttrString(module.get(), name.c_str()));
  }
  if (!cls) {
    // Without the errors module the message still reaches the caller; a code is lost.
    PyErr_Clear();
    return Ref::check(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
  }
  Ref exception = Ref::check(PyObject_CallOneArg(cls.get(), message.get()));
  if (!exception || kind_ != Kind::coded_state) return exception;
  Ref code = new_str(code_);
  if (!code) return nullptr;
  return Ref::check(PyObject_CallMethod(exception.get(), "with_code", "O", code.get()));
}

// The kinds share their names but for the package's base class, `generic` in the engine.
PyFutureError to_future_error(const quorvantis::agent::PublicError& error) {
  if (error.kind == quorvantis::agent::PublicError::Kind::coded_state) {
    return PyFutureError::coded(error.message, error.code);
  }
  const std::string_view name = boost::describe::enum_to_string(error.kind, "");
  auto kind = PyFutureError::Kind::quorvantis;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<PyFutureError::Kind>>([&](auto described) {
    if (name == described.name) kind = described.value;
  });
  return {kind, error.message};
}

}  // namespace quorvantis::python
