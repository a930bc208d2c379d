#pragma once
// The model, tool and security configurations of an agent from loosely typed Python values: a dict,
// anything JSON-convertible, or an object with `to_dict()`. The dedicated `tool_config` and
// `security` arguments win whole over the members of the catch-all `runtime_config`; nothing is
// merged field by field here.

#include <optional>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

// None or null gives nothing; an object with `to_dict` gives its result's JSON (its exception
// propagates); anything else its own JSON. False with an exception set.
bool config_json(ModuleState& state, PyObject* value, std::optional<base::Json>& out);

// A single source: its "tool_config" (or "security", "model_config") member when it is an object
// carrying one, else the whole value. ValueError "invalid tool_config: …" (or "invalid security: …",
// "invalid runtime_config: …") when it does not decode. False with an exception set.
bool extract_tool_config(ModuleState& state, PyObject* value, std::optional<context::ToolConfig>& out);
bool extract_security_config(ModuleState& state, PyObject* value, std::optional<context::SecurityConfig>& out);
bool extract_runtime_model_config(ModuleState& state, PyObject* runtime_config,
                                  std::optional<context::ModelConfig>& out);

// The dedicated argument when given (then `runtime_config` is not even converted), else the
// member of `runtime_config` of the same name, else nothing: the whole `runtime_config` never
// counts as one. ValueError "invalid runtime_config.tool_config: …" (or ".security") for a member
// that does not decode. False with an exception set.
bool extract_effective_tool_config(ModuleState& state, PyObject* runtime_config, PyObject* tool_config,
                                   std::optional<context::ToolConfig>& out);
bool extract_effective_security_config(ModuleState& state, PyObject* runtime_config, PyObject* security,
                                       std::optional<context::SecurityConfig>& out);

}  // namespace quorvantis::python::agent
