// `_capi_probe`: a test-only module that puts the argument parser and the type builder in front
// of pytest, so their Python-visible behaviour is tested as users meet it.
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/python/args.hpp"
#include "quorvantis/python/module_function.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {
namespace {

Ref build_tuple(const std::string& name, std::uint64_t count, double ratio,
                const std::optional<std::vector<std::string>>& tags, bool flag) {
  Ref tags_object = Ref::borrow(Py_None);
  if (tags) {
    tags_object = Ref::check(PyList_New(0));
    for (const std::string& tag : *tags) {
      Ref item = new_str(tag);
      if (!item || PyList_Append(tags_object.get(), item.get()) < 0) return nullptr;
    }
  }
  return Ref::check(Py_BuildValue("(sKdOO)", name.c_str(), static_cast<unsigned long long>(count), ratio,
                                  tags_object.get(), flag ? Py_True : Py_False));
}

template <ArgumentErrors kErrors>
PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"name"}, {"count"}, {"ratio", false}, {"tags", false}, {"flag", false}};
  auto a = Arguments::parse("parse", params, args, nargs, kwnames, kErrors);
  if (!a) return nullptr;
  std::string name;
  std::uint64_t count = 0;
  double ratio = 1.5;
  std::optional<std::vector<std::string>> tags;
  bool flag = false;
  if (!a->convert(0, name) || !a->convert(1, count) || !a->convert(2, ratio) || !a->convert(3, tags) ||
      !a->convert(4, flag)) {
    return nullptr;
  }
  return build_tuple(name, count, ratio, tags, flag).release();
}

struct Counter {
  std::uint32_t start;
};
using BoxedCounter = Boxed<Counter>;

PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"start", false}};
  auto a = Arguments::parse_tuple("Counter", params, args, kwargs);
  if (!a) return nullptr;
  std::uint32_t start = 0;
  if (!a->convert(0, start)) return nullptr;
  return BoxedCounter::create(type, Counter{start}).release();
}

PyObject* counter_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"amount"}};
  auto a = Arguments::parse("add", params, args, nargs, kwnames);
  if (!a) return nullptr;
  std::uint32_t amount = 0;
  if (!a->convert(0, amount)) return nullptr;
  BoxedCounter::of(self).start += amount;
  return PyLong_FromUnsignedLong(BoxedCounter::of(self).start);
}

PyObject* counter_value(PyObject* self, void*) { return PyLong_FromUnsignedLong(BoxedCounter::of(self).start); }

Ref make_counter_type() {
  return TypeBuilder("Counter", sizeof(BoxedCounter), "Counter(start=0)", "A counter for tests.")
      .constructor(counter_new)
      .destructor(BoxedCounter::dealloc)
      .method("add", counter_add, "(amount)", "Add to the counter.")
      .property("value", counter_value, nullptr, "The current value.")
      .build();
}

TypeCache counter_type(make_counter_type);

int exec(PyObject* module) {
  FunctionSpec functions[] = {
      {"parse", parse<ArgumentErrors::prefix>, "parse(name, count, ratio=1.5, tags=None, flag=False)", "Parse."},
      {"parse_noted", parse<ArgumentErrors::note>, "parse_noted(name, count, ratio=1.5, tags=None, flag=False)",
       "Parse, naming failures in a note."},
  };
  for (const FunctionSpec& spec : functions) {
    Ref function = make_function(spec, module);
    if (!function || PyModule_AddObjectRef(module, spec.name, function.get()) < 0) return -1;
  }
  Ref type = counter_type.get();
  return type && PyModule_AddObjectRef(module, "Counter", type.get()) == 0 ? 0 : -1;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_capi_probe", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quorvantis::python

PyMODINIT_FUNC PyInit__capi_probe() { return PyModuleDef_Init(&quorvantis::python::definition); }
