#pragma once
// `_native.EnvironmentProvider`: one shared execution environment, as Python code holds it and
// hands it to agents.

#include <memory>

#include "quorvantis/environment/provider.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python {

struct PyEnvironmentProvider {
  std::shared_ptr<environment::EnvironmentProvider> provider;
};

// A new instance sharing `provider`; null with an exception set.
Ref wrap_environment_provider(ModuleState& state, std::shared_ptr<environment::EnvironmentProvider> provider);

// The class, bound to `module`.
Ref create_environment_provider_class(PyObject* module);

}  // namespace quorvantis::python
