#include "quorvantis/python/module_state.hpp"

#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/bridge.hpp"

namespace quorvantis::python {

namespace {

struct ImportedName {
  const char* module;
  const char* attribute;
};

constexpr std::array<ImportedName, static_cast<std::size_t>(Imported::count)> kImported = {{
    {"asyncio", "get_running_loop"},
    {"asyncio", "iscoroutine"},
    {"asyncio", "Task"},
    {"inspect", "isawaitable"},
    {"concurrent.futures", "CancelledError"},
    {"json", "dumps"},
}};

constexpr std::size_t kNameCount = sizeof(Names) / sizeof(PyObject*);
constexpr std::array<const char*, kNameCount> kNameTexts = {
    "add_done_callback", "add_reader", "call_soon_threadsafe", "cancel", "cancelled", "create_future", "create_task", "done", "get_task_factory",
    "is_running", "model_dump", "model_dump_json", "remove_done_callback", "result",
    "set_exception", "set_result", "with_code",
};

// Every module object of the process comes from the one definition.
PyModuleDef* module_definition = nullptr;

PyObject** name_slots(Names& names) { return reinterpret_cast<PyObject**>(&names); }

// Runs on the loop's thread: the future may have been cancelled after the worker checked it, and
// setting a done future would make asyncio report InvalidStateError.
PyObject* complete(bool result, PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return raise(PyExc_TypeError, "expected a future and a value");
  ModuleState& state = module_state(module);
  if (!state.names.done) return raise(PyExc_RuntimeError, "the module was unloaded");
  Ref done = Ref::check(PyObject_CallMethodNoArgs(args[0], state.names.done));
  int is_done = done ? PyObject_IsTrue(done.get()) : -1;
  if (is_done < 0) return nullptr;
  if (is_done == 1) Py_RETURN_NONE;
  PyObject* method = result ? state.names.set_result : state.names.set_exception;
  return PyObject_CallMethodOneArg(args[0], method, args[1]);
}

template <bool kResult>
PyObject* complete_unless_done(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* { return complete(kResult, module, args, nargs); });
}

PyMethodDef set_result_def = {"_set_result_unless_done",
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(complete_unless_done<true>)),
                              METH_FASTCALL, nullptr};
PyMethodDef set_exception_def = {
    "_set_exception_unless_done", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(complete_unless_done<false>)),
    METH_FASTCALL, nullptr};

template <typename F>
void for_each_object(ModuleState& state, F&& f) {
  for (PyObject*& object : state.classes) f(object);
  for (PyObject*& object : state.imported) f(object);
  PyObject** names = name_slots(state.names);
  for (std::size_t i = 0; i < kNameCount; ++i) f(names[i]);
  f(state.set_result_unless_done);
  f(state.set_exception_unless_done);
}

}  // namespace

static_assert(sizeof(Names) == kNameTexts.size() * sizeof(PyObject*));

ModuleState& module_state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

ModuleState& type_state(PyTypeObject* type) { return *static_cast<ModuleState*>(PyType_GetModuleState(type)); }

ModuleState* defining_state(PyTypeObject* type) {
  if (!module_definition || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return nullptr;
  PyObject* module = PyType_GetModuleByDef(type, module_definition);
  if (!module) {
    PyErr_Clear();
    return nullptr;
  }
  return &module_state(module);
}

PyObject* ModuleState::get(Imported which) {
  PyObject*& slot = imported[static_cast<std::size_t>(which)];
  if (slot) return slot;
  const ImportedName& name = kImported[static_cast<std::size_t>(which)];
  Ref module_object = Ref::check(PyImport_ImportModule(name.module));
  if (!module_object) return nullptr;
  Ref attribute = Ref::check(PyObject_GetAttrString(module_object.get(), name.attribute));
  if (!attribute) return nullptr;
  // The import may have let another thread fill the slot meanwhile; keep the first.
  if (!slot) slot = attribute.release();
  return slot;
}

bool init_module_state(PyObject* module) {
  ModuleState& state = module_state(module);
  state.module = module;
  module_definition = PyModule_GetDef(module);
  PyObject** names = name_slots(state.names);
  for (std::size_t i = 0; i < kNameCount; ++i) {
    names[i] = PyUnicode_InternFromString(kNameTexts[i]);
    if (!names[i]) return false;
  }
  state.set_result_unless_done = PyCFunction_New(&set_result_def, module);
  state.set_exception_unless_done = PyCFunction_New(&set_exception_def, module);
  return state.set_result_unless_done && state.set_exception_unless_done;
}

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (!state) return 0;
  int failed = 0;
  for_each_object(*state, [&](PyObject* object) {
    if (!failed && object) failed = visit(object, arg);
  });
  return failed;
}

int clear_module_state(PyObject* module) {
  ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (!state) return 0;
  bridge::forget_loops(*state);  // the loops' readers complete futures through this state's helpers
  for_each_object(*state, [](PyObject*& object) { Py_CLEAR(object); });
  return 0;
}

void free_module_state(void* module) { clear_module_state(static_cast<PyObject*>(module)); }

}  // namespace quorvantis::python
