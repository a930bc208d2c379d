#include "quorvantis/python/agent/agent_config.hpp"

#include <utility>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/output/output_policy.hpp"
#include "quorvantis/python/store/store_arguments.hpp"
#include "quorvantis/python/tools/python_tool.hpp"
#include "quorvantis/python/tools/toolset.hpp"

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

bool extract_effective_security_config(ModuleState& state, PyObject* runtime_config, PyObject* security,
                                       std::optional<context::SecurityConfig>& out) {
  std::optional<base::Json> json;
  return config_json(state, security, json) &&
         read_config(quorvantis::agent::effective_security_config(json, config_source(state, runtime_config)), out);
}

bool one_output_form_given(const Ref& output_schema, const Ref& output_policy) {
  const auto given = [](const Ref& value) { return value && value.get() != Py_None; };
  auto checked = quorvantis::agent::one_output_form(given(output_schema), given(output_policy));
  if (!checked) raise(PyExc_ValueError, "{}", checked.error().display());
  return checked.has_value();
}

// Named: a unity batch merges the anonymous namespaces of the agent classes' files.
namespace config_args {
namespace {

// A non-empty JSON object, or nothing for None and an empty one. False with an exception set.
bool extract_metadata(ModuleState& state, const Ref& value, base::JsonObject& out) {
  auto metadata = conversion::optional_py_to_metadata(state, value.get());
  if (!metadata) return false;
  out = std::move(metadata->get_ref<base::JsonObject&>());
  return true;
}

// A per-run `tool_config` or `security` value as the engine's `read` takes a single one. False with
// an exception set.
template <typename T, typename Read>
bool extract_config(ModuleState& state, const Ref& value, Read read, std::optional<T>& out) {
  std::optional<base::Json> json;
  return config_json(state, value.get(), json) && read_config(read(json), out);
}

}  // namespace
}  // namespace config_args

std::optional<quorvantis::agent::AgentRunOptions> py_run_options(ModuleState& state, const RunOptionArguments& arguments) {
  using namespace config_args;
  if (!one_output_form_given(arguments.output_schema, arguments.output_policy)) return std::nullopt;
  quorvantis::agent::AgentRunOptions options;
  if (arguments.instructions) options.instructions = *arguments.instructions;

  for (const Ref& object : objects_of(arguments.tools)) {
    auto tool = python_tool_of(state, object.get());
    if (!tool) return std::nullopt;
    options.tools.insert(std::move(tool));
  }
  options.replace_tools = arguments.replace_tools;
  auto toolsets = py_toolsets_to_dyn_toolsets(state, objects_of(arguments.toolsets));
  if (!toolsets) return std::nullopt;
  options.toolsets = std::move(*toolsets);

  if (!model_api::extract_model_settings(state, arguments.model_settings.get(), options.model_settings)) return std::nullopt;
  if (!model_api::extract_request_params(state, arguments.request_params.get(), options.request_params)) return std::nullopt;
  std::optional<quorvantis::runtime::OutputSchema> schema;
  if (!extract_output_schema(state, arguments.output_schema.get(), schema)) return std::nullopt;
  if (schema) options = std::move(options).with_output_schema(std::move(*schema));
  std::optional<quorvantis::runtime::OutputPolicy> policy;
  if (!extract_output_policy(state, arguments.output_policy.get(), policy)) return std::nullopt;
  if (policy) options.output_policy = std::move(policy);

  if (!extract_metadata(state, arguments.trace_metadata, options.trace_metadata)) return std::nullopt;
  if (!extract_metadata(state, arguments.context_metadata, options.context_metadata)) return std::nullopt;
  if (!extract_config(state, arguments.tool_config, quorvantis::agent::read_tool_config, options.tool_config) ||
      !extract_config(state, arguments.security, quorvantis::agent::read_security_config, options.security)) {
    return std::nullopt;
  }
  return options;
}

}  // namespace quorvantis::python::agent
