// Probes of the agent classes: what an `Agent` built into its definition and kept beside it, and
// the configuration a `Subagent` hands to the agents it is given to.
#include <string>

#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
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
  // Every gate of one definition shares the builder's one name set.
  base::Json approval_names = base::Json::array();
  for (const tools::ToolPtr& tool : definition.tools.tools()) {
    const auto* gate = dynamic_cast<const tools::ApprovalRequiredTool*>(tool.get());
    tools[tool->name()] = {{"native", native_identity(tool)}, {"approval", gate && gate->requires_approval()}};
    if (gate) approval_names = gate->names();
  }
  base::Json toolsets = base::Json::array();
  for (const tools::ToolsetPtr& toolset : definition.toolsets) toolsets.push_back(toolset->name());
  return json_result_to_py({{"name", definition.name},
                            {"instructions", definition.instructions},
                            {"tools", std::move(tools)},
                            {"approval_names", std::move(approval_names)},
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

// {"state": run state, "output"?: text, "structured_output"?: value (null included), "messages"?: [...]}
std::optional<quorvantis::runtime::AgentRunResult> probe_run_result(ModuleState& state, PyObject* object) {
  auto json = conversion::py_to_json(state, object);
  if (!json) return std::nullopt;
  auto run_state = conversion::decode_record<context::AgentRunState>(json->value("state", base::Json()), "run state");
  auto messages = conversion::decode_record<std::vector<model::ModelMessage>>(
      json->value("messages", base::Json::array()), "messages");
  if (!run_state || !messages) return std::nullopt;
  quorvantis::runtime::AgentRunResult result;
  result.state = std::move(*run_state);
  result.message_history = model::MessageHistory(std::move(*messages));
  result.output = json->value("output", std::string());
  if (json->contains("structured_output")) result.structured_output = (*json)["structured_output"];
  return result;
}

constexpr auto kRunResult = signature("run_result", arg<Ref>("result"));

Ref run_result(Call call, Ref object) {
  auto result = probe_run_result(call.state, object.get());
  if (!result) return nullptr;
  auto data = quorvantis::agent::run_result_data(*result);
  if (!data) return agent::raise_write_error(data.error());
  return agent::wrap_written(call.state, std::move(*data));
}

constexpr auto kStreamRunResult = signature("stream_run_result", arg<Ref>("result"), arg<Ref>("records"));

Ref stream_run_result(Call call, Ref result_object, Ref records_object) {
  auto result = probe_run_result(call.state, result_object.get());
  auto records_json = result ? conversion::py_to_json(call.state, records_object.get()) : std::nullopt;
  if (!records_json) return nullptr;
  auto records = conversion::decode_record<quorvantis::runtime::StreamRecords>(*records_json, "stream records");
  if (!records) return nullptr;
  auto data = quorvantis::agent::stream_run_result_data(
      quorvantis::agent::AgentStreamResult{std::move(*result), std::move(*records)});
  if (!data) return agent::raise_write_error(data.error());
  return agent::wrap_written(call.state, std::move(*data));
}

constexpr auto kRaiseWriteError =
    signature("raise_write_error", arg<std::string>("kind"), arg<std::string>("writer_error"));

Ref raise_write_error(Call, std::string kind, std::string writer_error) {
  using Kind = quorvantis::agent::ResultWriteError::Kind;
  if (kind != "result" && kind != "record") return raise(PyExc_ValueError, "unknown kind");
  return agent::raise_write_error({kind == "record" ? Kind::record : Kind::result, writer_error});
}

}  // namespace

std::vector<FunctionDef> agent_functions() {
  return {
      function<kAgentRecord, agent_record>(
          "What an Agent holds: name, instructions, tools by name ({'native': identity of the tool under its "
          "wrappers, 'approval': whether calls need approval}), the approval-required names its direct tools are "
          "gated by, toolset names, model settings, output schema, "
          "model, tool and security configuration, and whether it has an environment."),
      function<kSubagentRecord, subagent_record>(
          "The configuration a Subagent hands to each agent: name, description, the agent's name and the "
          "inheritance policies' fields."),
      function<kRunResult, run_result>(
          "A RunResult over {'state': run state, 'output', 'structured_output', 'messages'}; a left-out "
          "structured_output is absent."),
      function<kStreamRunResult, stream_run_result>(
          "A StreamRunResult over the same result and a list of stream records."),
      function<kRaiseWriteError, raise_write_error>(
          "Raises a failed write of a run's result ('result') or of a stream record ('record') with the "
          "writer's text, as a synchronous read raises it."),
  };
}

}  // namespace quorvantis::python::testing
