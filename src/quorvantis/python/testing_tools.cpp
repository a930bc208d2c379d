// Probes that run tool calls through the tool registry, so pytest can drive an MCP toolset against
// a real MCP server from the outside.
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/runtime.hpp"
#include "quorvantis/python/testing.hpp"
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
  return Ref::steal(runtime::spawn_py_future(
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

}  // namespace

std::vector<FunctionDef> tools_functions() {
  return {
      function<kMcpToolReturn, mcp_tool_return>("Run one call of an MCP toolset through the registry; resolves to the tool return."),
      function<kResumedToolReturn, resumed_tool_return>("The tool return of a deferred call completed by the host."),
  };
}

}  // namespace quorvantis::python::testing
