#pragma once
// The entries of `quorvantis._native`, registered by the module's exec step in a fixed order.

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

// The project version, from CMakeLists.txt.
inline constexpr const char* kModuleVersion = QUORVANTIS_VERSION;

enum class EntryKind { function, class_ };

struct ModuleEntry {
  EntryKind kind;
  const char* name;
  // Creates the object added under `name`: a class bound to the module (kept in its state too) or
  // a function. Null for an entry whose class or function is not part of the module yet.
  Ref (*create)(PyObject* module);
};

// The exec step: fills the module state, adds `__version__` and every entry, in order. 0, or -1
// with an exception set.
int exec_module(PyObject* module);

}  // namespace quorvantis::python
