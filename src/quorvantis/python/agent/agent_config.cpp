#include "quorvantis/python/agent/agent_config.hpp"

#include <string_view>
#include <utility>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/store/store_arguments.hpp"

namespace quorvantis::python::agent {

namespace {

struct ConfigSource {
  std::string_view member;
  std::string_view label;            // of the value given on its own
  std::string_view runtime_label;    // of the member of `runtime_config`
};

constexpr ConfigSource kToolConfig{"tool_config", "tool_config", "runtime_config.tool_config"};
constexpr ConfigSource kSecurity{"security", "security", "runtime_config.security"};
constexpr ConfigSource kModelConfig{"model_config", "runtime_config", ""};

// A copy of the member when `json` is an object carrying it (null included).
std::optional<base::Json> member_of(const base::Json& json, std::string_view member) {
  if (!json.is_object()) return std::nullopt;
  auto found = json.find(member);
  if (found == json.end()) return std::nullopt;
  return *found;
}

template <typename T>
bool read_single(ModuleState& state, PyObject* value, const ConfigSource& source, std::optional<T>& out) {
  out.reset();
  std::optional<base::Json> json;
  if (!config_json(state, value, json)) return false;
  if (!json) return true;
  auto member = member_of(*json, source.member);
  auto record = conversion::decode_record<T>(member ? *member : *json, source.label);
  if (!record) return false;
  out = std::move(*record);
  return true;
}

template <typename T>
bool read_effective(ModuleState& state, PyObject* runtime_config, PyObject* dedicated, const ConfigSource& source,
                    std::optional<T>& out) {
  if (!read_single(state, dedicated, source, out)) return false;
  if (out) return true;
  std::optional<base::Json> json;
  if (!config_json(state, runtime_config, json)) return false;
  if (!json) return true;
  auto member = member_of(*json, source.member);
  if (!member) return true;
  auto record = conversion::decode_record<T>(*member, source.runtime_label);
  if (!record) return false;
  out = std::move(*record);
  return true;
}

}  // namespace

bool config_json(ModuleState& state, PyObject* value, std::optional<base::Json>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  out = store::record_json(state, value);
  return out.has_value();
}

bool extract_tool_config(ModuleState& state, PyObject* value, std::optional<context::ToolConfig>& out) {
  return read_single(state, value, kToolConfig, out);
}

bool extract_security_config(ModuleState& state, PyObject* value, std::optional<context::SecurityConfig>& out) {
  return read_single(state, value, kSecurity, out);
}

bool extract_runtime_model_config(ModuleState& state, PyObject* runtime_config,
                                  std::optional<context::ModelConfig>& out) {
  return read_single(state, runtime_config, kModelConfig, out);
}

bool extract_effective_tool_config(ModuleState& state, PyObject* runtime_config, PyObject* tool_config,
                                   std::optional<context::ToolConfig>& out) {
  return read_effective(state, runtime_config, tool_config, kToolConfig, out);
}

bool extract_effective_security_config(ModuleState& state, PyObject* runtime_config, PyObject* security,
                                       std::optional<context::SecurityConfig>& out) {
  return read_effective(state, runtime_config, security, kSecurity, out);
}

}  // namespace quorvantis::python::agent
