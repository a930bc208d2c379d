#pragma once
// `_native.Toolset`, the one Python face of every native toolset, and
// `_native.ToolsetLifecyclePolicy`, the settings by which a run enters, prepares and exits one.

#include <optional>
#include <vector>

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::python {

// A native toolset that holds Python objects (callbacks, loops). Whoever is its sole owner reports
// them to the collector, so a callback that closes over its own `_native.Toolset` is collected.
class PythonHoldingToolset {
 public:
  virtual int traverse(visitproc visit, void* arg) const = 0;
  // Drops the Python objects; only the collector calls it, once nothing else shares the toolset.
  virtual void clear() const = 0;

 protected:
  ~PythonHoldingToolset() = default;
};

// Visits, or clears, what `toolset` holds when it is a `PythonHoldingToolset` owned by `toolset` alone.
int traverse_sole_owned_toolset(const tools::ToolsetPtr& toolset, visitproc visit, void* arg);
void clear_sole_owned_toolset(const tools::ToolsetPtr& toolset);

// A new `_native.Toolset` lending `toolset`; null with an exception set.
Ref wrap_toolset(ModuleState& state, tools::ToolsetPtr toolset);
// The shared native toolset behind a `_native.Toolset`, or null with TypeError set.
tools::ToolsetPtr toolset_of(ModuleState& state, PyObject* object);
// The shared native toolsets behind a list of `_native.Toolset` objects, in order; nothing, with
// TypeError set, when an item is not one. The agent classes take their `toolsets` through it too.
std::optional<std::vector<tools::ToolsetPtr>> py_toolsets_to_dyn_toolsets(ModuleState& state,
                                                                          const std::vector<Ref>& objects);
// The policy of a `_native.ToolsetLifecyclePolicy`, or nothing with TypeError set.
std::optional<tools::ToolsetLifecyclePolicy> lifecycle_policy_of(ModuleState& state, PyObject* object);

Ref create_toolset_lifecycle_policy_class(PyObject* module);
Ref create_toolset_class(PyObject* module);

}  // namespace quorvantis::python
