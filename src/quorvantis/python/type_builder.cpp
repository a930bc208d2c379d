#include "quorvantis/python/type_builder.hpp"

#include <deque>

namespace quorvantis::python {

namespace {

// Method tables must outlive their types, which live for the whole process.
std::deque<std::vector<PyMethodDef>> method_tables;
std::deque<std::vector<PyGetSetDef>> property_tables;
std::deque<std::string> retained_strings;

const char* retain(std::string text) { return retained_strings.emplace_back(std::move(text)).c_str(); }

}  // namespace

std::string signed_doc(std::string_view signature, std::string_view doc) {
  return fmt::format("{}\n--\n\n{}", signature, doc);
}

TypeBuilder::TypeBuilder(std::string name, Py_ssize_t basic_size, std::string_view signature,
                         std::string_view doc)
    : name_(std::move(name)), basic_size_(basic_size), doc_(signed_doc(signature, doc)) {}

TypeBuilder& TypeBuilder::constructor(newfunc function) { return slot(Py_tp_new, reinterpret_cast<void*>(function)); }

TypeBuilder& TypeBuilder::destructor(::destructor function) {
  return slot(Py_tp_dealloc, reinterpret_cast<void*>(function));
}

TypeBuilder& TypeBuilder::method(const char* name, FastMethod function, std::string_view signature,
                                 std::string_view doc) {
  std::string params(signature.substr(1));  // drop "(" to put "$self" first
  std::string full = fmt::format("{}($self{}{}", name, params == ")" ? "" : ", ", params);
  docs_.push_back(signed_doc(full, doc));
  auto& table = method_tables.emplace_back();
  table.push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(function)),
                   METH_FASTCALL | METH_KEYWORDS, retain(docs_.back())});
  table.push_back({nullptr, nullptr, 0, nullptr});
  return slot(Py_tp_methods, table.data());
}

TypeBuilder& TypeBuilder::static_method(const char* name, FastFunction function, std::string_view signature,
                                        std::string_view doc) {
  auto& table = method_tables.emplace_back();
  table.push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(function)),
                   METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                   retain(signed_doc(fmt::format("{}{}", name, signature), doc))});
  table.push_back({nullptr, nullptr, 0, nullptr});
  return slot(Py_tp_methods, table.data());
}

TypeBuilder& TypeBuilder::property(const char* name, getter get, setter set, const char* doc) {
  auto& table = property_tables.emplace_back();
  table.push_back({name, get, set, doc, nullptr});
  table.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return slot(Py_tp_getset, table.data());
}

TypeBuilder& TypeBuilder::slot(int slot, void* function) {
  slots_.push_back({slot, function});
  return *this;
}

Ref TypeBuilder::build() {
  // CPython takes one table per slot, so several method()/property() calls are merged here.
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;
  std::vector<PyType_Slot> slots;
  for (const PyType_Slot& entry : slots_) {
    if (entry.slot == Py_tp_methods) {
      for (auto* def = static_cast<PyMethodDef*>(entry.pfunc); def->ml_name; ++def) methods.push_back(*def);
    } else if (entry.slot == Py_tp_getset) {
      for (auto* def = static_cast<PyGetSetDef*>(entry.pfunc); def->name; ++def) properties.push_back(*def);
    } else {
      slots.push_back(entry);
    }
  }
  if (!methods.empty()) {
    methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, method_tables.emplace_back(std::move(methods)).data()});
  }
  if (!properties.empty()) {
    properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, property_tables.emplace_back(std::move(properties)).data()});
  }
  bool has_constructor = false;
  for (const PyType_Slot& entry : slots) has_constructor |= entry.slot == Py_tp_new;
  slots.push_back({Py_tp_doc, const_cast<char*>(retain(doc_))});
  slots.push_back({0, nullptr});

  // No Py_TPFLAGS_BASETYPE: Python code cannot subclass the module's classes.
  // A class without a constructor is made only by the module itself.
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!has_constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{retain(name_), static_cast<int>(basic_size_), 0, flags, slots.data()};
  return Ref::check(PyType_FromSpec(&spec));
}

Ref TypeCache::get() {
  if (!type_) {
    Ref created = factory_();
    if (!created) return nullptr;
    type_ = created.release();  // kept for the life of the process
  }
  return Ref::borrow(type_);
}

}  // namespace quorvantis::python
