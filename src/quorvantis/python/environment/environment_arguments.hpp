#pragma once
// The argument shapes the environment factories and operations share: maps of text read from
// JSON, resources and canned shell outputs, mount flags, and the native errors of construction
// raised as ValueError. Every function runs with the interpreter lock held and reports failure as a
// Python exception.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/envd/client.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python {

using StringMap = std::map<std::string, std::string>;

// `value` through `py_to_json`, read as an object of strings ordered by key; ValueError
// "invalid {name}: {reason}" otherwise.
std::optional<StringMap> parse_json(ModuleState& state, PyObject* value, std::string_view name);

// The items of an iterable, each a provider instance or an object whose `to_native()` gives one.
std::optional<std::vector<std::shared_ptr<environment::EnvironmentProvider>>> parse_provider_sequence(
    ModuleState& state, PyObject* providers);

// A list of flags of exactly `length` items when given; ValueError naming `name` otherwise.
bool optional_vec_with_len(const std::optional<std::vector<bool>>& values, std::size_t length, std::string_view name);

// One resource mapping, its id defaulting to its string uri and its metadata to an empty object.
std::optional<environment::ResourceRef> normalize_resource_ref_json(base::Json value);

// Command text to canned output: a string is a successful stdout, a mapping a whole output.
std::optional<std::map<std::string, environment::ShellOutput>> parse_shell_outputs(const base::Json& outputs);

// Native construction errors as ValueError with their display text; both return null.
std::nullptr_t environment_error_to_py_value(const environment::EnvironmentError& error);
std::nullptr_t envd_client_error_to_py_value(const envd::EnvdClientError& error);

}  // namespace quorvantis::python
