// The test-only submodule `quorvantis._native._testing`: its functions and classes are bound to the
// module itself, so the tests drive the same state and the same runtime that users get.
#include "quorvantis/python/module.hpp"
#include "quorvantis/python/testing.hpp"

namespace quorvantis::python {

namespace {

constexpr const char* kTestingName = "_testing";

}  // namespace

int add_testing_module(PyObject* module) {
  Ref module_name = Ref::check(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref name = Ref::check(PyUnicode_FromFormat("%U.%s", module_name.get(), kTestingName));
  Ref testing = name ? Ref::check(PyModule_NewObject(name.get())) : Ref();
  if (!testing) return -1;
  std::vector<FunctionDef> functions = testing::capi_functions();
  for (FunctionDef& def : testing::bridge_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::tools_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::output_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::model_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::environment_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::media_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::store_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::agent_runtime_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::tool_context_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::agent_run_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::agent_stream_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::agent_stream_control_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::skills_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::agent_errors_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::agent_functions()) functions.push_back(std::move(def));
  for (FunctionDef& def : testing::context_flags_functions()) functions.push_back(std::move(def));
  for (const FunctionDef& def : functions) {
    Ref function = make_function(def, module, name.get());
    if (!function || PyModule_AddObjectRef(testing.get(), def.name, function.get()) < 0) return -1;
  }
  if (!testing::add_capi_classes(module, testing.get())) return -1;
  // Importable by its dotted name, so `inspect.getmodule` finds its classes and functions.
  if (PyDict_SetItem(PyImport_GetModuleDict(), name.get(), testing.get()) < 0) return -1;
  return PyModule_AddObjectRef(module, kTestingName, testing.get());
}

}  // namespace quorvantis::python
