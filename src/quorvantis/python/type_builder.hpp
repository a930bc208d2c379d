#pragma once
// Builds the module's classes as heap types: bare type name, not subclassable, every callable
// documented with its text signature so `inspect.signature` works.

#include <new>
#include <string>
#include <vector>

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
using FastFunction = FastMethod;  // module functions receive the module as `self`

// "name(params)\n--\n\ndoc": the doc-string layout from which CPython reads a text signature.
std::string signed_doc(std::string_view signature, std::string_view doc);

class TypeBuilder {
 public:
  // `signature` is the constructor's, e.g. "ToolResult(value, metadata=None)".
  TypeBuilder(std::string name, Py_ssize_t basic_size, std::string_view signature, std::string_view doc);

  TypeBuilder& constructor(newfunc function);
  TypeBuilder& destructor(::destructor function);
  // `signature` omits the name and `$self`: method("run", f, "(prompt)", "…") documents
  // "run($self, prompt)".
  TypeBuilder& method(const char* name, FastMethod function, std::string_view signature, std::string_view doc);
  TypeBuilder& static_method(const char* name, FastFunction function, std::string_view signature,
                             std::string_view doc);
  TypeBuilder& property(const char* name, getter get, setter set, const char* doc);
  TypeBuilder& slot(int slot, void* function);

  // Creates the type object; null with an exception set on failure.
  Ref build();

 private:
  std::string name_;
  Py_ssize_t basic_size_;
  std::string doc_;
  std::vector<PyType_Slot> slots_;
  std::vector<std::string> docs_;  // storage for method docs: the definitions point into them
};

// A Python object that owns one native value. `T` is constructed in place by `create`.
template <typename T>
struct Boxed {
  PyObject_HEAD
  T value;

  static Boxed* cast(PyObject* self) { return reinterpret_cast<Boxed*>(self); }
  static T& of(PyObject* self) { return cast(self)->value; }

  template <typename... Args>
  static Ref create(PyTypeObject* type, Args&&... args) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&cast(self)->value) T(std::forward<Args>(args)...);
    return Ref::steal(self);
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    cast(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);  // heap-type instances own a reference to their type
  }
};

// A type object created on first use and kept for the life of the process.
class TypeCache {
 public:
  using Factory = Ref (*)();
  explicit constexpr TypeCache(Factory factory) : factory_(factory) {}
  // A new reference to the type; null with an exception set if it could not be created.
  Ref get();
  PyTypeObject* type() { return reinterpret_cast<PyTypeObject*>(type_); }  // after get() succeeded

 private:
  Factory factory_;
  PyObject* type_ = nullptr;
};

}  // namespace quorvantis::python
