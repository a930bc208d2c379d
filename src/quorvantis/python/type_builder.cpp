#include "quorvantis/python/type_builder.hpp"

#include <deque>

namespace quorvantis::python {

namespace {

// Method and property tables and their texts must outlive the classes and functions that point
// into them; a module object may be created more than once, so they are kept for the process.
std::deque<std::vector<PyMethodDef>> method_tables;
std::deque<std::vector<PyGetSetDef>> property_tables;
std::deque<PyMethodDef> function_definitions;
std::deque<std::string> retained_strings;

const char* retain(std::string text) { return retained_strings.emplace_back(std::move(text)).c_str(); }

std::string_view bare_name(std::string_view qualified) { return qualified.substr(qualified.rfind('.') + 1); }

}  // namespace

std::string signed_doc(std::string_view signature, std::string_view doc) {
  return fmt::format("{}\n--\n\n{}", signature, doc);
}

TypeBuilder::TypeBuilder(std::string qualified_name, std::string_view doc)
    : name_(std::move(qualified_name)), doc_(doc) {}

TypeBuilder& TypeBuilder::slot(int slot, void* function) {
  slots_.push_back({slot, function});
  return *this;
}

TypeBuilder& TypeBuilder::add_method(const char* name, void* function, int flags, std::string doc) {
  methods_.push_back({name, reinterpret_cast<PyCFunction>(function), flags, retain(std::move(doc))});
  return *this;
}

TypeBuilder& TypeBuilder::add_static_method(const char* name, void* function, std::string doc) {
  static_methods_.push_back(
      {name, reinterpret_cast<PyCFunction>(function), METH_FASTCALL | METH_KEYWORDS, retain(std::move(doc))});
  return *this;
}

TypeBuilder& TypeBuilder::add_property(const char* name, getter get, std::string_view doc) {
  properties_.push_back({name, get, nullptr, retain(std::string(doc)), nullptr});
  return *this;
}

// CPython calls a METH_STATIC function with a null self, which would leave the body without its
// module state; so each static method is a function bound to its class, wrapped in `staticmethod`.
bool TypeBuilder::add_static_methods(PyObject* type, PyObject* module) const {
  if (static_methods_.empty()) return true;
  Ref module_name = Ref::check(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  for (const PyMethodDef& def : static_methods_) {
    PyMethodDef& kept = function_definitions.emplace_back(def);
    Ref function = Ref::check(PyCFunction_NewEx(&kept, type, module_name.get()));
    Ref method = function ? Ref::check(PyStaticMethod_New(function.get())) : Ref();
    if (!method || PyDict_SetItemString(dict, def.ml_name, method.get()) < 0) return false;
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return true;
}

std::string TypeBuilder::bare_name() const { return std::string(python::bare_name(name_)); }

Ref TypeBuilder::build(PyObject* module, ClassSlot class_slot) {
  std::vector<PyType_Slot> slots = slots_;
  if (!methods_.empty()) {
    auto& table = method_tables.emplace_back(methods_);
    table.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, table.data()});
  }
  if (!properties_.empty()) {
    auto& table = property_tables.emplace_back(properties_);
    table.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, table.data()});
  }
  std::string_view bare = python::bare_name(name_);
  bool has_constructor = !constructor_signature_.empty();
  // Without a constructor the class still shows the (empty) signature `inspect` expects.
  std::string signature = has_constructor ? constructor_signature_ : fmt::format("{}()", bare);
  slots.push_back({Py_tp_doc, const_cast<char*>(retain(signed_doc(signature, doc_)))});
  slots.push_back({0, nullptr});

  // No Py_TPFLAGS_BASETYPE: Python code cannot subclass the module's classes.
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!has_constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (gc_) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec{retain(name_), static_cast<int>(basic_size_), 0, flags, slots.data()};
  Ref type = Ref::check(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type || !add_static_methods(type.get(), module)) return nullptr;
  PyObject*& kept = module_state(module).classes[static_cast<std::size_t>(class_slot)];
  Py_XSETREF(kept, Py_NewRef(type.get()));
  for (const auto& [member, entry] : stubs_) record_stub(fmt::format("{}.{}", name_, member), entry);
  return type;
}

Ref make_function(const FunctionDef& def, PyObject* module, PyObject* module_name) {
  PyMethodDef& method = function_definitions.emplace_back(
      PyMethodDef{def.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(def.function)),
                  METH_FASTCALL | METH_KEYWORDS, retain(signed_doc(def.signature, def.doc))});
  Ref name = module_name ? Ref::borrow(module_name) : Ref::check(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  Ref function = Ref::check(PyCFunction_NewEx(&method, module, name.get()));
  if (!function) return nullptr;
  const char* owner = PyUnicode_AsUTF8(name.get());
  if (!owner) return nullptr;
  record_stub(fmt::format("{}.{}", owner, def.name),
              {StubKind::function, def.stub_parameters, std::string(def.returns)});
  return function;
}

}  // namespace quorvantis::python
