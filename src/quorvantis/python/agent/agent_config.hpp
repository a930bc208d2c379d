#pragma once
// The model, tool and security configurations of an agent from loosely typed Python values: a dict,
// anything JSON-convertible, or an object with `to_dict()`, each turned into JSON for the engine's
// rules of which source wins.

#include <optional>

#include "quorvantis/agent/config_sources.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

// None gives nothing; an object with `to_dict` gives its result's JSON (its exception
// propagates); anything else its own JSON. False with an exception set.
bool config_json(ModuleState& state, PyObject* value, std::optional<base::Json>& out);

// The configuration read, or false with the reader's ValueError raised (or the exception of the
// source that failed left set).
template <typename T>
bool read_config(quorvantis::agent::ConfigRead<T> read, std::optional<T>& out) {
  if (!read) {
    if (read.error().kind() == quorvantis::agent::ConfigSourceError::Kind::invalid) {
      raise(PyExc_ValueError, "{}", read.error().display());
    }
    return false;
  }
  out = std::move(*read);
  return true;
}

// `value`'s JSON as a source read on demand, each time anew; the lock must be held when it is read.
quorvantis::agent::JsonSource config_source(ModuleState& state, PyObject* value);

// A per-run `tool_config` or `security` value as the engine reads a single one. False with an
// exception set.
bool extract_tool_config(ModuleState& state, PyObject* value, std::optional<context::ToolConfig>& out);
bool extract_security_config(ModuleState& state, PyObject* value, std::optional<context::SecurityConfig>& out);

// The constructors' security configuration: the `security` argument, else the member of
// `runtime_config`. False with an exception set.
bool extract_effective_security_config(ModuleState& state, PyObject* runtime_config, PyObject* security,
                                       std::optional<context::SecurityConfig>& out);

}  // namespace quorvantis::python::agent
