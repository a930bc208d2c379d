#pragma once
// An argument that must be an instance of one of the module's classes, checked while its signature
// converts it: a list of them (`std::vector<Instance<...>>`) then fails in argument order, with the
// item's class named ("'int' object is not an instance of 'PythonTool'") and the parameter noted
// like any other conversion failure.

#include <algorithm>
#include <cstddef>

#include "quorvantis/python/annotation.hpp"
#include "quorvantis/python/args.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python {

template <std::size_t N>
struct ClassName {
  char text[N];
  constexpr ClassName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

template <ClassSlot Slot, ClassName Name>
struct Instance {
  Ref object;
};

// The stub names the class.
template <ClassSlot Slot, ClassName Name>
struct Annotation<Instance<Slot, Name>> {
  static std::string text() { return Name.text; }
};

template <ClassSlot Slot, ClassName Name>
bool from_py(PyObject* object, Instance<Slot, Name>& out) {
  PyTypeObject* type = Py_TYPE(object);
  ModuleState* state = defining_state(type);
  if (!state || state->type(Slot) != type) {
    raise(PyExc_TypeError, "'{}' object is not an instance of '{}'", type_name(object), Name.text);
    return false;
  }
  out.object = Ref::borrow(object);
  return true;
}

}  // namespace quorvantis::python
