#pragma once
// Builds the module's classes as heap types bound to the module: dotted names (so `__module__` is
// the module's), not subclassable, every callable entering through the trampolines of entry.hpp and
// documented with the text signature of its declaration, and garbage-collector support for classes
// whose native value holds Python objects.

#include <concepts>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/stub_registry.hpp"

namespace quorvantis::python {

using FastFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// "name(params)\n--\n\ndoc": the doc-string layout from which CPython reads a text signature.
std::string signed_doc(std::string_view signature, std::string_view doc);

// A native value that holds Python objects (callables, loops, values) reports them to the garbage
// collector, so a cycle through them (a tool whose callable closes over the agent holding the tool)
// is collected. `clear` drops them.
template <typename T>
concept HoldsPython = requires(T& value, visitproc visit, void* arg) {
  { value.traverse(visit, arg) } -> std::same_as<int>;
  value.clear();
};

// Visits the Python references of a native object shared through `pointer`, but only while this
// holder is its sole owner: references a running operation or another holder also keeps alive are
// not this holder's to report (reporting them from several holders would let the collector free
// objects still in use). A shared object thus keeps what it holds alive, as any outside owner does.
template <typename T>
int visit_sole_owned(const std::shared_ptr<T>& pointer, visitproc visit, void* arg) {
  if (!pointer || pointer.use_count() != 1) return 0;
  return pointer->traverse(visit, arg);
}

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
    // The collector must not see the value before it exists.
    if constexpr (HoldsPython<T>) PyObject_GC_UnTrack(self);
    try {
      new (&cast(self)->value) T(std::forward<Args>(args)...);
    } catch (...) {
      type->tp_free(self);
      Py_DECREF(type);
      throw;
    }
    if constexpr (HoldsPython<T>) PyObject_GC_Track(self);
    return Ref::steal(self);
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if constexpr (HoldsPython<T>) PyObject_GC_UnTrack(self);
    cast(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);  // heap-type instances own a reference to their type
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return of(self).traverse(visit, arg);
  }

  static int clear(PyObject* self) {
    of(self).clear();
    return 0;
  }
};

class TypeBuilder {
 public:
  // `qualified_name` is the module's name and the class's, "quorvantis._native.ToolResult".
  TypeBuilder(std::string qualified_name, std::string_view doc);

  // The native value of the instances: their size, destructor and, when `T` holds Python objects,
  // the collector's hooks.
  template <typename T>
  TypeBuilder& holds() {
    basic_size_ = sizeof(Boxed<T>);
    slot(Py_tp_dealloc, reinterpret_cast<void*>(&Boxed<T>::dealloc));
    if constexpr (HoldsPython<T>) {
      gc_ = true;
      slot(Py_tp_traverse, reinterpret_cast<void*>(&Boxed<T>::traverse));
      slot(Py_tp_clear, reinterpret_cast<void*>(&Boxed<T>::clear));
    }
    return *this;
  }

  // `Sig` is named after the class; its text becomes the class's signature. Without a constructor
  // Python code cannot create instances.
  template <const auto& Sig, auto Body>
  TypeBuilder& constructor() {
    constructor_signature_ = Sig.text();
    stub("__new__", {StubKind::constructor, Sig.stub_parameters("cls"), bare_name()});
    return slot(Py_tp_new, reinterpret_cast<void*>(&new_entry<Sig, Body>));
  }

  // The same with further keywords taken as `**kwargs` (see `new_entry_with_keywords`).
  template <const auto& Sig, auto Body>
  TypeBuilder& constructor_with_keywords() {
    constructor_signature_ = Sig.text();
    constructor_signature_.insert(constructor_signature_.size() - 1, Sig.kSize == 0 ? "**kwargs" : ", **kwargs");
    stub("__new__", {StubKind::constructor, Sig.stub_parameters("cls") + ", **kwargs: Any", bare_name()});
    return slot(Py_tp_new, reinterpret_cast<void*>(&new_entry_with_keywords<Sig, Body>));
  }

  template <const auto& Sig, auto Body>
  TypeBuilder& method(std::string_view doc) {
    stub(Sig.name, {StubKind::method, Sig.stub_parameters("self"), Sig.result});
    return add_method(Sig.name, reinterpret_cast<void*>(&method_entry<Sig, Body>),
                      METH_METHOD | METH_FASTCALL | METH_KEYWORDS, signed_doc(Sig.text("$self"), doc));
  }

  template <const auto& Sig, auto Body>
  TypeBuilder& static_method(std::string_view doc) {
    stub(Sig.name, {StubKind::static_method, Sig.stub_parameters(), Sig.result});
    return add_static_method(Sig.name, reinterpret_cast<void*>(&static_entry<Sig, Body>), signed_doc(Sig.text(), doc));
  }

  // `type`: the value's Python type, as the stub writes it.
  template <auto Body>
  TypeBuilder& property(const char* name, std::string_view doc, std::string_view type = "Any") {
    stub(name, {StubKind::property, {}, std::string(type)});
    return add_property(name, &getter_entry<Body>, doc);
  }

  TypeBuilder& slot(int slot, void* function);

  // Creates the class bound to `module` and keeps it in the module state under `slot`. Returns a
  // new reference, or null with an exception set.
  Ref build(PyObject* module, ClassSlot slot);

 private:
  TypeBuilder& add_method(const char* name, void* function, int flags, std::string doc);
  TypeBuilder& add_property(const char* name, getter get, std::string_view doc);
  TypeBuilder& add_static_method(const char* name, void* function, std::string doc);
  bool add_static_methods(PyObject* type, PyObject* module) const;
  std::string bare_name() const;
  // Kept until `build`, which records them under the class's name.
  void stub(std::string_view member, StubEntry entry) {
    stubs_.emplace_back(std::string(member), std::move(entry));
  }

  std::string name_;
  std::string doc_;
  std::string constructor_signature_;
  Py_ssize_t basic_size_ = sizeof(PyObject);
  bool gc_ = false;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyMethodDef> static_methods_;
  std::vector<PyGetSetDef> properties_;
  std::vector<std::pair<std::string, StubEntry>> stubs_;
};

// A module function: its definition, built from the declaration.
struct FunctionDef {
  const char* name;
  FastFunction function;
  std::string signature;
  std::string_view doc;
  // The stub's parameter list and result type.
  std::string stub_parameters;
  std::string_view returns = "Any";
};

template <const auto& Sig, auto Body>
FunctionDef function(std::string_view doc) {
  return {Sig.name, &function_entry<Sig, Body>, Sig.text(), doc, Sig.stub_parameters(), Sig.result};
}

// Creates the function object. Its calls see `module`'s state; `module_name` (default: the
// module's name) is its `__module__`. Null with an exception set on failure.
Ref make_function(const FunctionDef& def, PyObject* module, PyObject* module_name = nullptr);

}  // namespace quorvantis::python
