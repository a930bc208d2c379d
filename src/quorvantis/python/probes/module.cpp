// The extension module `_quorvantis_testing`, which only test builds make, holds the probes the
// Python tests drive. Its functions and classes are bound to the `quorvantis._native` module object
// and reach that module's state, so the tests drive the same state and the same runtime that users
// get; their `__module__` names this module.
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python {

namespace {

constexpr const char* kNativeName = "quorvantis._native";

int exec_testing(PyObject* testing) {
  return detail::guarded<int>(-1, [&] {
    Ref name = Ref::check(PyModule_GetNameObject(testing));
    Ref native = name ? Ref::check(PyImport_ImportModule(kNativeName)) : Ref();
    if (!native) return -1;
    // The probes read the module's state as their engine's own: a `_native` that another copy of
    // the engine made (another build's) is refused.
    Ref agent = PyModule_Check(native.get()) ? Ref::check(PyObject_GetAttrString(native.get(), "Agent")) : Ref();
    if (!agent || !PyType_Check(agent.get()) ||
        defining_state(reinterpret_cast<PyTypeObject*>(agent.get())) != PyModule_GetState(native.get())) {
      PyErr_Format(PyExc_ImportError, "%s was not built with this module", kNativeName);
      return -1;
    }
    std::vector<FunctionDef> functions = testing::capi_functions();
    for (auto part : {testing::bridge_functions, testing::tools_functions, testing::output_functions,
                      testing::model_functions, testing::environment_functions, testing::media_functions,
                      testing::store_functions, testing::store_replay_functions, testing::agent_runtime_functions, testing::tool_context_functions,
                      testing::agent_run_functions, testing::agent_stream_functions,
                      testing::agent_stream_control_functions, testing::skills_functions,
                      testing::agent_errors_functions, testing::agent_functions,
                      testing::context_flags_functions, testing::bench_functions}) {
      for (FunctionDef& def : part()) functions.push_back(std::move(def));
    }
    for (const FunctionDef& def : functions) {
      Ref function = make_function(def, native.get(), name.get());
      if (!function || PyModule_AddObjectRef(testing, def.name, function.get()) < 0) return -1;
    }
    return testing::add_capi_classes(native.get(), testing) ? 0 : -1;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_testing)},
#ifdef Py_mod_multiple_interpreters
    // Bound to `_native`, which cannot serve subinterpreters either.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_quorvantis_testing", "Test probes of the quorvantis native module.", 0, nullptr, slots,
    nullptr,           nullptr, nullptr,
};

}  // namespace

}  // namespace quorvantis::python

PyMODINIT_FUNC PyInit__quorvantis_testing() { return PyModuleDef_Init(&quorvantis::python::definition); }
