#pragma once
// `_native.Agent`: one immutable native agent definition built from nineteen Python arguments,
// with the environment and the security configuration kept beside it for the sessions and runs it
// makes. `AgentRuntime` takes the same agent arguments and fills its builder through the same
// routine, so their conversion order and messages exist once. `_native.Subagent`: an agent another
// agent may delegate tasks to, with the rules by which it inherits its parent's tools and capabilities.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvantis/agent/builder.hpp"
#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/session/runs.hpp"
#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/python/anchors.hpp"
#include "quorvantis/python/approval_names.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/instance_arg.hpp"
#include "quorvantis/python/signature.hpp"
#include "quorvantis/python/tools/python_tool.hpp"
#include "quorvantis/python/tools/toolset.hpp"
#include "quorvantis/runtime/definition/agent.hpp"

namespace quorvantis::python::agent {

using PythonToolArgs = std::optional<std::vector<Instance<ClassSlot::python_tool, "PythonTool">>>;
using SubagentArgs = std::optional<std::vector<Instance<ClassSlot::subagent, "Subagent">>>;
using CapabilityBundleArgs = std::optional<std::vector<Instance<ClassSlot::capability_bundle, "CapabilityBundle">>>;
using ToolsetArgs = std::optional<std::vector<Instance<ClassSlot::toolset, "Toolset">>>;
using TextArgs = std::optional<std::vector<std::string>>;
using ApprovalArgs = std::optional<ApprovalToolNames>;
using TextArg = std::optional<std::string>;

// The objects of a list argument; none when it was left out.
template <typename T>
std::vector<Ref> objects_of(const std::optional<std::vector<T>>& items) {
  std::vector<Ref> objects;
  if (items) {
    for (const T& item : *items) objects.push_back(item.object);
  }
  return objects;
}

// The agent parameters of both constructors, in their signatures' order: those before the class's
// own parameters and those after them.
inline constexpr auto kAgentParametersBefore = std::make_tuple(
    arg<Ref>("model"), arg<PythonToolArgs>("tools", none), arg<TextArgs>("instructions", none),
    arg<TextArg>("name", none), arg<Ref>("model_settings", none), arg<Ref>("request_params", none),
    arg<Ref>("output_schema", none), arg<Ref>("output_policy", none), arg<SubagentArgs>("subagents", none),
    arg<TextArg>("subagent_delegation_mode", none), arg<CapabilityBundleArgs>("capability_bundles", none),
    arg<ToolsetArgs>("toolsets", none), arg<ApprovalArgs>("approval_required_tools", none),
    arg<Ref>("runtime_config", none), arg<Ref>("skills", none), arg<Ref>("environment", none),
    arg<Ref>("media_uploader", none));
inline constexpr auto kAgentParametersAfter = std::make_tuple(arg<Ref>("tool_config", none), arg<Ref>("security", none));

// The agent arguments as those parameters hand them over, in the same order: the lists and texts
// already checked by the binding layer (that is where their failures get the note naming the
// argument), every other one held as given, None when left out.
struct AgentArguments {
  Ref model;
  PythonToolArgs tools;
  TextArgs instructions;
  TextArg name;
  Ref model_settings;
  Ref request_params;
  Ref output_schema;
  Ref output_policy;
  SubagentArgs subagents;
  TextArg subagent_delegation_mode;
  CapabilityBundleArgs capability_bundles;
  ToolsetArgs toolsets;
  ApprovalArgs approval_required_tools;
  Ref runtime_config;
  Ref skills;
  Ref environment;
  Ref media_uploader;
  Ref tool_config;
  Ref security;
};

// A constructor's body over the agent arguments gathered into their record, followed by the
// class's own arguments: `Body(call, AgentArguments, own...)`, for a signature that lists
// `kAgentParametersBefore`, the class's own parameters and `kAgentParametersAfter`.
template <auto Body>
inline constexpr auto with_agent_arguments =
    gathered<AgentArguments, Body, ValueRun<0, std::tuple_size_v<decltype(kAgentParametersBefore)>>, ValueRun<-2, 2>>;
static_assert(std::tuple_size_v<decltype(kAgentParametersAfter)> == 2);

// The Python tools and toolsets an agent's definition holds: a callback of one may close over the
// agent, so the collector sees what they hold while nothing but this definition holds them.
using HeldPython = Anchors<AnchorSet<tools::Tool, traverse_sole_owned_tool, clear_sole_owned_tool>,
                           AnchorSet<tools::Toolset, traverse_sole_owned_toolset, clear_sole_owned_toolset>>;

// What fills a builder: the builder, and the anchors of the Python objects its definition will hold.
struct FilledBuilder {
  quorvantis::agent::AgentBuilder builder;
  HeldPython held;
};

// Fills an agent builder from the arguments, in this order, the first failure raising: both output
// forms given ("pass output_schema or output_policy, not both"), the model, name, instructions,
// tools, toolsets, approval-required names, skills, model settings, model configuration, tool
// configuration, request parameters, output schema, output policy, subagents, delegation mode,
// capability bundles, media uploader. It takes the values it uses; the environment and the security
// configuration are the caller's. Nothing with an exception set.
std::optional<FilledBuilder> fill_agent_builder(ModuleState& state, AgentArguments& arguments);

// The record behind `_native.Agent`; immutable once built.
struct PyAgent {
  quorvantis::runtime::Agent agent;
  std::optional<context::SecurityConfig> security;
  PyEnvironmentProvider environment;
  HeldPython held;

  // What each session and run of the agent gets: its environment and security configuration.
  quorvantis::agent::AgentSessionSettings session_settings() const { return {environment.provider, security}; }

  int traverse(visitproc visit, void* arg) const {
    if (int failed = held.traverse(visit, arg)) return failed;
    return environment.traverse(visit, arg);
  }
  void clear() {
    held.clear();
    environment.clear();
  }
};

// The record of an `_native.Agent` instance, or null (no exception set) for any other object.
const PyAgent* py_agent_of(ModuleState& state, PyObject* object);

Ref create_agent_class(PyObject* module);

// A copy of the configuration of `object`, a `_native.Subagent` (the agent definition in it is
// shared, not copied again).
quorvantis::agent::subagent::SubagentConfig subagent_config(PyObject* object);

Ref create_subagent_class(PyObject* module);

// `_native.AgentRuntime`: one native agent runtime (an agent and its one session, durable when a
// session store was given). The runtime decides its runs, its lock and its busy rule; the class
// converts arguments and results. Every operation keeps its own handle on the runtime, so the
// runtime, and the stores it holds, outlive the Python object while a future is pending.
// `agent_runtime_of`: the runtime of an instance, or null (no exception set) for any other object.
const quorvantis::agent::durable::AgentRuntime* agent_runtime_of(ModuleState& state, PyObject* object);
Ref create_agent_runtime_class(PyObject* module);

}  // namespace quorvantis::python::agent
