#pragma once
// `_native.EnvironmentProvider`: one shared execution environment, as Python code holds it and
// hands it to agents. Instances come from the class's static factories, one per kind of provider,
// or from native code that already holds a provider.

#include <memory>

#include "quorvantis/environment/provider.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python {

struct PyEnvironmentProvider {
  std::shared_ptr<environment::EnvironmentProvider> provider;

  // A provider implemented by a Python object holds that object, which may hold this instance: the
  // collector sees it while this instance is the provider's only holder.
  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// A new instance sharing `provider`; null with an exception set.
Ref wrap_environment_provider(ModuleState& state, std::shared_ptr<environment::EnvironmentProvider> provider);

// An `environment` argument: none for null or None, else the provider of an instance or of what
// `to_native()` returns (ValueError "environment must be an EnvironmentProvider" for an object
// without it). False with an exception set.
bool extract_environment_provider(ModuleState& state, PyObject* value,
                                  std::shared_ptr<environment::EnvironmentProvider>& out);

// The class, bound to `module`.
Ref create_environment_provider_class(PyObject* module);

}  // namespace quorvantis::python
