// Probes of the agent classes: what an `Agent` built into its definition and kept beside it, and
// the configuration a `Subagent` hands to the agents it is given to.
#include <string>

#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/subagent.hpp"
#include "quorvantis/python/testing.hpp"
#include "quorvantis/tools/combinators.hpp"

namespace quorvantis::python::testing {
namespace {

template <typename T>
base::Json optional_json(const std::optional<T>& value) {
  return value ? base::to_json(*value) : base::Json();
}

// The native object under any wrappers, as an address: equal texts are one object.
std::string native_identity(tools::ToolPtr tool) {
  while (const auto* wrapper = dynamic_cast<const tools::WrapperTool*>(tool.get())) tool = wrapper->inner();
  return fmt::format("{}", fmt::ptr(tool.get()));
}

constexpr auto kAgentRecord = signature("agent_record", arg<Ref>("agent"));

Ref agent_record(Call call, Ref object) {
  const agent::PyAgent* record = agent::py_agent_of(call.state, object.get());
  if (!record) return raise(PyExc_TypeError, "not an Agent");
  const quorvantis::runtime::Agent& definition = record->agent;
  base::Json tools = base::Json::object();
  for (const tools::ToolPtr& tool : definition.tools.tools()) {
    const auto* gate = dynamic_cast<const tools::ApprovalRequiredTool*>(tool.get());
    tools[tool->name()] = {{"native", native_identity(tool)}, {"approval", gate && gate->requires_approval()}};
  }
  base::Json toolsets = base::Json::array();
  for (const tools::ToolsetPtr& toolset : definition.toolsets) toolsets.push_back(toolset->name());
  return json_result_to_py({{"name", definition.name},
                            {"instructions", definition.instructions},
                            {"tools", std::move(tools)},
                            {"toolsets", std::move(toolsets)},
                            {"model_settings", optional_json(definition.model_settings)},
                            {"output_schema", optional_json(definition.output_schema)},
                            {"model_config", optional_json(definition.model_config)},
                            {"tool_config", optional_json(definition.tool_config)},
                            {"security", optional_json(record->security)},
                            {"environment", record->environment.provider != nullptr}});
}

constexpr auto kSubagentRecord = signature("subagent_record", arg<Ref>("subagent"));

Ref subagent_record(Call call, Ref object) {
  if (!Py_IS_TYPE(object.get(), call.state.type(ClassSlot::subagent))) return raise(PyExc_TypeError, "not a Subagent");
  auto config = agent::subagent_config(object.get());
  const auto& tools = config.tool_inheritance;
  const auto& capabilities = config.capability_inheritance;
  return json_result_to_py(
      {{"name", config.name},
       {"description", config.description ? base::Json(*config.description) : base::Json()},
       {"agent_name", config.agent->name},
       {"required_tools", tools.required_tools},
       {"optional_tools", tools.optional_tools},
       {"denied_tools", tools.denied_tools},
       {"auto_inherit", tools.auto_inherit},
       {"inherit_all_when_empty", tools.inherit_all_when_empty},
       {"allow_nested_delegation", tools.allow_nested_delegation},
       {"denied_capabilities", capabilities.denied_capabilities},
       {"inherit_hooks", capabilities.inherit_hooks},
       {"inherit_capability_bundles", capabilities.inherit_capability_bundles}});
}

}  // namespace

std::vector<FunctionDef> agent_functions() {
  return {
      function<kAgentRecord, agent_record>(
          "What an Agent holds: name, instructions, tools by name ({'native': identity of the tool under its "
          "wrappers, 'approval': whether calls need approval}), toolset names, model settings, output schema, "
          "model, tool and security configuration, and whether it has an environment."),
      function<kSubagentRecord, subagent_record>(
          "The configuration a Subagent hands to each agent: name, description, the agent's name and the "
          "inheritance policies' fields."),
  };
}

}  // namespace quorvantis::python::testing
