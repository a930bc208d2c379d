#include "quorvantis/python/entry.hpp"

namespace quorvantis::python::detail {

namespace {

constexpr const char* kUnknownFailure = "unknown native error";

}  // namespace

void raise_native_failure(const std::exception* error) {
  // Whatever the body had raised before it threw is replaced: the native fault is the news.
  set_error_text(PyExc_RuntimeError, error ? error->what() : kUnknownFailure);
}

bool split_keywords(std::span<const ParamInfo> params, PyObject* kwargs, Ref& declared, Ref& extra) {
  extra = Ref::check(PyDict_New());
  if (!extra) return false;
  declared = nullptr;
  if (!kwargs) return true;
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    std::string_view name;
    bool is_declared = false;
    if (PyUnicode_Check(key) && utf8_view(key, name)) {
      for (const ParamInfo& param : params) is_declared = is_declared || param.name == name;
    }
    PyErr_Clear();  // a key that is no UTF-8 text is one of the rest
    if (is_declared && !declared) {
      declared = Ref::check(PyDict_New());
      if (!declared) return false;
    }
    if (PyDict_SetItem(is_declared ? declared.get() : extra.get(), key, value) < 0) return false;
  }
  return true;
}

}  // namespace quorvantis::python::detail
