#include "quorvantis/python/environment/environment_arguments.hpp"

#include <utility>

#include "quorvantis/environment/types.hpp"
#include "quorvantis/python/args.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace env = quorvantis::environment;

std::optional<StringMap> parse_json(ModuleState& state, PyObject* value, std::string_view name) {
  auto json = conversion::py_to_json(state, value);
  if (!json) return std::nullopt;
  return conversion::decode_record<StringMap>(*json, name);
}

std::optional<std::vector<std::shared_ptr<env::EnvironmentProvider>>> parse_provider_sequence(ModuleState& state,
                                                                                              PyObject* providers) {
  Ref iterator = Ref::check(PyObject_GetIter(providers));
  if (!iterator) return std::nullopt;
  std::vector<std::shared_ptr<env::EnvironmentProvider>> out;
  while (Ref item = Ref::check(PyIter_Next(iterator.get()))) {
    std::shared_ptr<env::EnvironmentProvider> provider;
    Ref native = native_instance(item.get(), state.type(ClassSlot::environment_provider),
                                 "composite providers must be EnvironmentProvider instances");
    if (!native) return std::nullopt;
    out.push_back(Boxed<PyEnvironmentProvider>::of(native.get()).provider);
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

bool optional_vec_with_len(const std::optional<std::vector<bool>>& values, std::size_t length, std::string_view name) {
  if (!values || values->size() == length) return true;
  raise(PyExc_ValueError, "{} must have the same length as mount_ids", name);
  return false;
}

std::optional<env::ResourceRef> normalize_resource_ref_json(base::Json value) {
  if (!value.is_object()) {
    raise(PyExc_ValueError, "resource must be a mapping");
    return std::nullopt;
  }
  if (!value.contains("id")) {
    if (auto uri = value.find("uri"); uri != value.end() && uri->is_string()) value["id"] = *uri;
  }
  if (!value.contains("metadata")) value["metadata"] = base::Json::object();
  return conversion::decode_record<env::ResourceRef>(value, "resource");
}

std::optional<std::map<std::string, env::ShellOutput>> parse_shell_outputs(const base::Json& outputs) {
  std::map<std::string, env::ShellOutput> out;
  for (const auto& [command, value] : outputs.items()) {
    if (value.is_string()) {
      out.emplace(command, env::ShellOutput{.stdout = value.get<std::string>()});
    } else if (value.is_object()) {
      auto output = conversion::decode_record<env::ShellOutput>(value, fmt::format("shell output for {}", command));
      if (!output) return std::nullopt;
      out.emplace(command, std::move(*output));
    } else {
      raise(PyExc_ValueError, "shell output values must be strings or mappings");
      return std::nullopt;
    }
  }
  return out;
}

std::nullptr_t environment_error_to_py_value(const env::EnvironmentError& error) {
  return raise(PyExc_ValueError, "{}", error.display());
}

std::nullptr_t envd_client_error_to_py_value(const envd::EnvdClientError& error) {
  return raise(PyExc_ValueError, "{}", error.display());
}

}  // namespace quorvantis::python
