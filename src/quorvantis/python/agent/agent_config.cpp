#include "quorvantis/python/agent/agent_config.hpp"

#include <utility>

#include "quorvantis/python/store/store_arguments.hpp"

namespace quorvantis::python::agent {

bool config_json(ModuleState& state, PyObject* value, std::optional<base::Json>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  out = store::record_json(state, value);
  return out.has_value();
}

quorvantis::agent::JsonSource config_source(ModuleState& state, PyObject* value) {
  return [&state, value]() -> std::optional<std::optional<base::Json>> {
    std::optional<base::Json> json;
    if (!config_json(state, value, json)) return std::nullopt;
    return json;
  };
}

bool extract_tool_config(ModuleState& state, PyObject* value, std::optional<context::ToolConfig>& out) {
  std::optional<base::Json> json;
  return config_json(state, value, json) && read_config(quorvantis::agent::read_tool_config(json), out);
}

bool extract_security_config(ModuleState& state, PyObject* value, std::optional<context::SecurityConfig>& out) {
  std::optional<base::Json> json;
  return config_json(state, value, json) && read_config(quorvantis::agent::read_security_config(json), out);
}

bool extract_effective_security_config(ModuleState& state, PyObject* runtime_config, PyObject* security,
                                       std::optional<context::SecurityConfig>& out) {
  std::optional<base::Json> json;
  return config_json(state, security, json) &&
         read_config(quorvantis::agent::effective_security_config(json, config_source(state, runtime_config)), out);
}

}  // namespace quorvantis::python::agent
