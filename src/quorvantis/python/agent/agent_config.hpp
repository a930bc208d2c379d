#pragma once
// The configuration arguments of the agent classes. The model, tool and security configurations
// of an agent come from loosely typed Python values: a dict, anything JSON-convertible, or an object
// with `to_dict()`, each turned into JSON for the engine's rules of which source wins. The per-run
// options of the stream methods (`Agent.stream`, `AgentSession.stream`) are twelve Python values
// that change one run without changing the agent or the session, read into the native per-run
// options record.

#include <optional>
#include <string>
#include <vector>

#include "quorvantis/agent/config_sources.hpp"
#include "quorvantis/agent/live/run_options.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/python/agent/agent.hpp"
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

// The constructors' security configuration: the `security` argument, else the member of
// `runtime_config`. False with an exception set.
bool extract_effective_security_config(ModuleState& state, PyObject* runtime_config, PyObject* security,
                                       std::optional<context::SecurityConfig>& out);

// False with the engine's ValueError "pass output_schema or output_policy, not both" raised when
// neither is None; both classes and both stream methods check it before any other argument.
bool one_output_form_given(const Ref& output_schema, const Ref& output_policy);

// The options as bound, in the order of the stream methods' parameters; None stands for a
// left-out object.
struct RunOptionArguments {
  TextArgs instructions;
  PythonToolArgs tools;
  bool replace_tools = false;
  Ref model_settings;
  Ref request_params;
  Ref output_schema;
  Ref output_policy;
  Ref trace_metadata;
  ToolsetArgs toolsets;
  Ref context_metadata;
  Ref tool_config;
  Ref security;
};

// Converted in a fixed order; the first failure ends it: both output forms given before anything
// else, then the converters' own errors. Nothing, with the exception set, on failure.
std::optional<quorvantis::agent::AgentRunOptions> py_run_options(ModuleState& state, const RunOptionArguments& arguments);

}  // namespace quorvantis::python::agent
