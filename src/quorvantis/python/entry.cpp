#include "quorvantis/python/entry.hpp"

namespace quorvantis::python::detail {

namespace {

constexpr const char* kUnknownFailure = "unknown native error";

}  // namespace

void raise_native_failure(const std::exception* error) {
  // Whatever the body had raised before it threw is replaced: the native fault is the news.
  std::string_view text = error ? error->what() : kUnknownFailure;
  Ref message = Ref::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
}

}  // namespace quorvantis::python::detail
