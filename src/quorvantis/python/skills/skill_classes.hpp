#pragma once
// `_native.SkillPackage` and `_native.SkillRegistry`: skill records held by value, so every value
// that crosses the boundary is a copy; the registry parses SKILL.md text and scans or activates
// skills through a `_native.EnvironmentProvider`.

#include <optional>

#include "quorvantis/bundles/skills.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python {

struct PySkillPackage {
  bundles::SkillPackage package;
};

struct PySkillRegistry {
  bundles::SkillRegistry registry;
};

// The agent classes' `skills` argument: None gives no registry; a `_native.SkillRegistry`, or the
// one an object's `to_native()` returns, gives a copy. False with an exception set.
bool extract_skill_registry(ModuleState& state, PyObject* value, std::optional<bundles::SkillRegistry>& out);

Ref create_skill_package_class(PyObject* module);
Ref create_skill_registry_class(PyObject* module);

}  // namespace quorvantis::python
