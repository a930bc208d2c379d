#pragma once
// The per-run options of the stream methods (`Agent.stream`, `AgentSession.stream`): twelve Python
// values that change one run without changing the agent or the session, read into the native
// per-run options record. The stream methods bind them by one signature and attach `environment`
// themselves.

#include <optional>
#include <string>
#include <vector>

#include "quorvantis/agent/run_options.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

// The options as bound; None stands for a left-out object.
struct RunOptionArguments {
  TextArgs instructions;
  PythonToolArgs tools;
  bool replace_tools = false;
  Ref model_settings;
  Ref request_params;
  Ref output_schema;
  Ref output_policy;
  Ref trace_metadata;
  Ref context_metadata;
  Ref tool_config;
  Ref security;
  ToolsetArgs toolsets;
};

// Converted in a fixed order; the first failure ends it: ValueError "pass output_schema or
// output_policy, not both" before anything else, then the converters' own errors. Nothing, with
// the exception set, on failure.
std::optional<quorvantis::agent::AgentRunOptions> py_run_options(ModuleState& state, const RunOptionArguments& arguments);

}  // namespace quorvantis::python::agent
