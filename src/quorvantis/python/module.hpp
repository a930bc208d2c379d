#pragma once
// The entries of `quorvantis._native`, registered by the module's exec step in a fixed order.

#include <span>

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

inline constexpr const char* kModuleVersion = "0.15.0";

enum class EntryKind { function, class_ };

struct ModuleEntry {
  EntryKind kind;
  const char* name;
  // Creates the object added under `name` (a type from its cache, or a new function object).
  // Null for an entry whose class or function is not part of the module yet.
  Ref (*create)(PyObject* module);
};

std::span<const ModuleEntry> module_entries();

// The exec step: adds `__version__` and every entry, in order. 0, or -1 with an exception set.
int exec_module(PyObject* module);

}  // namespace quorvantis::python
