// The extension module's exported symbols: its init function, and the stub entries its classes and
// functions recorded, which the stub writer reads through ctypes after importing the module.
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/module.hpp"
#include "quorvantis/python/stub_registry.hpp"

namespace {

using namespace quorvantis::python;

int exec_slot(PyObject* module) {
  return detail::guarded<int>(-1, [&] { return exec_module(module); });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_slot)},
#ifdef Py_mod_multiple_interpreters
    // One runtime per process, whose threads call into the main interpreter: the module cannot
    // serve subinterpreters.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Quorvantis native Python module.",
    sizeof(ModuleState),
    nullptr,
    slots,
    traverse_module_state,
    clear_module_state,
    free_module_state,
};

}  // namespace

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&definition); }

// JSON text kept until the next call; called with the interpreter lock held (ctypes.PyDLL).
extern "C" __attribute__((visibility("default"))) const char* quorvantis_native_stubs() {
  static std::string text;
  text = recorded_stubs_json();
  return text.c_str();
}
