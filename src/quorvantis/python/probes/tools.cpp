// Probes that run tool calls through the tool registry, so pytest can drive an MCP toolset against
// a real MCP server from the outside.
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/python/tools/toolset.hpp"
#include "quorvantis/tools/combinators.hpp"
#include "quorvantis/tools/mcp.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::python::testing {
namespace {

namespace asio = boost::asio;
using Result = std::expected<base::Json, PyFutureError>;

model::ToolCallPart call_of(std::string id, std::string name, base::Json arguments) {
  model::ToolCallPart call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = model::ToolArguments::parsed(std::move(arguments));
  return call;
}

// Prepares the toolset for a run and executes one call: the model-facing tool return.
asio::awaitable<Result> run_call(tools::ToolsetPtr toolset, model::ToolCallPart call) {
  tools::ToolRegistry registry;
  context::AgentContext context;
  auto inserted = co_await tools::ToolRegistry::insert_toolset_with_context_mode(registry, context, toolset, true);
  if (!inserted) co_return std::unexpected(PyFutureError(PyFutureError::Kind::tool, inserted.error().display()));
  auto part = co_await registry.execute_call(tools::ToolContext("run_probe", "conv_probe", 0), std::move(call));
  co_return base::to_json(part);
}

constexpr auto kMcpToolReturn = signature("mcp_tool_return", arg<Ref>("config"), arg<std::string>("call_id"),
                                          arg<std::string>("name"), arg<Ref>("arguments"), arg<Ref>("wrap", none));

// wrap: None, {"prefix": "p"} or {"rename": {"old": "new"}}.
Ref mcp_tool_return(Call call, Ref config_object, std::string call_id, std::string name, Ref arguments_object,
                    Ref wrap_object) {
  auto config = conversion::py_to_json(call.state, config_object.get());
  if (!config) return nullptr;
  auto arguments = conversion::py_to_json(call.state, arguments_object.get());
  if (!arguments) return nullptr;
  std::optional<base::Json> wrap;
  if (wrap_object) {
    wrap = conversion::py_to_json(call.state, wrap_object.get());
    if (!wrap) return nullptr;
  }
  auto mcp = tools::McpToolset::from_json(*config);
  if (!mcp) return raise(PyExc_ValueError, "{}", mcp.error());
  tools::ToolsetPtr toolset = std::make_shared<tools::McpToolset>(std::move(*mcp));
  if (wrap && wrap->contains("prefix")) {
    toolset = std::make_shared<tools::PrefixedToolset>(toolset, (*wrap)["prefix"].get<std::string>());
  } else if (wrap && wrap->contains("rename")) {
    std::vector<std::pair<std::string, std::string>> renames;
    for (const auto& [from, to] : (*wrap)["rename"].items()) renames.emplace_back(from, to.get<std::string>());
    toolset = std::make_shared<tools::RenamedToolset>(toolset, renames);
  }
  return Ref::steal(bridge::spawn_py_future(
      call.state, run_call(std::move(toolset), call_of(std::move(call_id), std::move(name), std::move(*arguments))),
      json_result_to_py));
}

constexpr auto kResumedToolReturn =
    signature("resumed_tool_return", arg<std::string>("call_id"), arg<std::string>("name"), arg<Ref>("result"));

// The tool return the host hands back for a deferred call it executed.
Ref resumed_tool_return(Call call, std::string call_id, std::string name, Ref result_object) {
  auto result = conversion::py_to_json(call.state, result_object.get());
  if (!result) return nullptr;
  auto part = tools::success_return(call_of(std::move(call_id), std::move(name), base::Json::object()),
                                    tools::ToolResult(std::move(*result)));
  return conversion::json_to_py(base::to_json(part));
}

// A native tool that answers null, available or not.
class ProbeTool final : public tools::Tool {
 public:
  ProbeTool(std::string name, bool available) : name_(std::move(name)), available_(available) {}
  std::string name() const override { return name_; }
  std::optional<std::string> description() const override { return "The " + name_ + " probe tool."; }
  base::Json parameters_schema() const override { return base::Json{{"type", "object"}}; }
  base::JsonObject metadata() const override { return {}; }
  bool is_available(const context::AgentContext&) const override { return available_; }
  asio::awaitable<tools::ToolOutcome> call(tools::ToolContext, base::Json) const override {
    co_return tools::ToolResult();
  }

 private:
  std::string name_;
  bool available_;
};

// Its tools as given; its preparation reports "unavailable" when asked to.
class ProbeToolset final : public tools::Toolset {
 public:
  ProbeToolset(std::string name, std::vector<tools::ToolPtr> tools, bool report_unavailable)
      : name_(std::move(name)), tools_(std::move(tools)), report_unavailable_(report_unavailable) {}
  std::string name() const override { return name_; }
  std::vector<tools::ToolPtr> get_tools() const override { return tools_; }
  std::vector<tools::ToolInstruction> get_instructions() const override { return {}; }
  asio::awaitable<tools::PreparationOutcome> prepare_with_context(const context::AgentContext& context) const override {
    auto prepared = co_await Toolset::prepare_with_context(context);
    if (prepared && report_unavailable_) prepared->report.state = tools::ToolsetLifecycleState::unavailable;
    co_return prepared;
  }

 private:
  std::string name_;
  std::vector<tools::ToolPtr> tools_;
  bool report_unavailable_;
};

constexpr auto kProbeToolset =
    signature("probe_toolset", arg<std::string>("name"), arg<std::vector<std::string>>("available"),
              arg<std::optional<std::vector<std::string>>>("unavailable", none),
              arg<bool>("report_unavailable", false));

Ref probe_toolset(Call call, std::string name, std::vector<std::string> available,
                  std::optional<std::vector<std::string>> unavailable, bool report_unavailable) {
  std::vector<tools::ToolPtr> probe_tools;
  for (auto& tool : available) probe_tools.push_back(std::make_shared<const ProbeTool>(std::move(tool), true));
  for (auto& tool : unavailable.value_or(std::vector<std::string>{})) probe_tools.push_back(std::make_shared<const ProbeTool>(std::move(tool), false));
  return wrap_toolset(call.state,
                      std::make_shared<const ProbeToolset>(std::move(name), std::move(probe_tools), report_unavailable));
}

// One preparation of a toolset in a context with the given ids: {"report", "tools", "instructions"}.
asio::awaitable<Result> prepare_once(tools::ToolsetPtr toolset, context::AgentContext context) {
  auto prepared = co_await toolset->prepare_with_context(context);
  if (!prepared) co_return std::unexpected(PyFutureError(PyFutureError::Kind::tool, prepared.error().display()));
  std::vector<model::ToolDefinition> definitions;
  for (const tools::ToolPtr& tool : prepared->tools) definitions.push_back(tool->definition());
  co_return base::Json{{"report", prepared->report.into_payload()},
                       {"tools", base::to_json(definitions)},
                       {"instructions", base::to_json(prepared->instructions)}};
}

constexpr auto kPrepareToolset = signature("prepare_toolset", arg<Ref>("toolset"),
                                           arg<std::optional<std::string>>("run_id", none),
                                           arg<std::optional<std::string>>("conversation_id", none));

// A context without a run id unless one is given, as no run of an agent makes.
Ref prepare_toolset(Call call, Ref toolset_object, std::optional<std::string> run_id,
                    std::optional<std::string> conversation_id) {
  tools::ToolsetPtr toolset = toolset_of(call.state, toolset_object.get());
  if (!toolset) return nullptr;
  context::AgentContext context;
  if (run_id) context.run_id = core::RunId(std::move(*run_id));
  if (conversation_id) context.conversation_id = core::ConversationId(std::move(*conversation_id));
  return Ref::steal(bridge::spawn_py_future(call.state, prepare_once(std::move(toolset), std::move(context)),
                                             json_result_to_py));
}

}  // namespace

std::vector<FunctionDef> tools_functions() {
  return {
      function<kMcpToolReturn, mcp_tool_return>("Run one call of an MCP toolset through the registry; resolves to the tool return."),
      function<kResumedToolReturn, resumed_tool_return>("The tool return of a deferred call completed by the host."),
      function<kProbeToolset, probe_toolset>(
          "A native Toolset of null tools, the unavailable ones after the available ones, whose preparation "
          "reports 'unavailable' when asked."),
      function<kPrepareToolset, prepare_toolset>(
          "Prepare a Toolset once in a fresh context; resolves to {'report', 'tools', 'instructions'}."),
  };
}

}  // namespace quorvantis::python::testing
