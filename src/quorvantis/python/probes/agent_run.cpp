// A probe that runs one prompt through a plain native agent over a scripted model, so pytest can
// drive Python tools and toolsets inside real runs before the Python agent classes exist.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/context/state_export.hpp"
#include "quorvantis/python/runtime/capabilities.hpp"
#include "quorvantis/python/model/scripted_models.hpp"
#include "quorvantis/python/output/output_policy.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/python/tools/python_tool.hpp"
#include "quorvantis/python/tools/tool_context.hpp"
#include "quorvantis/python/tools/toolset.hpp"
#include "quorvantis/python/tools/toolset_context.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/tools/typed_tool.hpp"

namespace quorvantis::python::testing {
namespace {

namespace asio = boost::asio;

using AgentRunOutcome = std::expected<base::Json, PyFutureError>;

// The environment: None, {"virtual": id, "resources"?: [...], "files"?: {path: text}} or a scripted one
// (probes_testing.hpp).
std::shared_ptr<environment::EnvironmentProvider> probe_environment(const base::Json& spec) {
  if (!spec.contains("virtual")) return scripted_environment(spec);
  auto provider = environment::VirtualEnvironmentProvider::create(spec["virtual"].get<std::string>());
  for (const auto& resource : spec.value("resources", base::Json::array())) {
    provider = std::move(provider).with_resource(environment::from_json<environment::ResourceRef>(resource).value());
  }
  if (auto files = spec.find("files"); files != spec.end()) {
    for (const auto& [path, content] : files->items()) {
      provider = std::move(provider).with_file(path, content.get<std::string>());
    }
  }
  return std::make_shared<environment::VirtualEnvironmentProvider>(std::move(provider));
}

// {"result": {"output", "structured_output"}, "records": [...], "context": full resumable state}.
asio::awaitable<AgentRunOutcome> run_probe_agent(quorvantis::runtime::Agent agent, std::string prompt,
                                                 std::shared_ptr<environment::EnvironmentProvider> environment,
                                                 model::MessageHistory history) {
  context::AgentContext context = agent.new_context();
  context.message_history = std::move(history);
  if (environment) context.dependencies.insert(bundles::EnvironmentHandle{std::move(environment)});
  quorvantis::runtime::StreamRecords records;
  auto result =
      co_await quorvantis::runtime::run_with_context_and_stream_events(agent, quorvantis::runtime::AgentInput::text(std::move(prompt)), context, records);
  if (!result) co_return std::unexpected(PyFutureError(PyFutureError::Kind::agent, result.error().display()));
  base::Json summary = {{"output", result->output},
                        {"structured_output", result->structured_output.value_or(base::Json())}};
  co_return base::Json{{"result", std::move(summary)},
                       {"records", base::to_json(records)},
                       {"context", base::to_json(context::export_full_state(context))}};
}

// The list's items through `extract`; false with an exception set.
template <typename T, typename Extract>
bool extract_items(PyObject* list, std::vector<T>& out, Extract extract) {
  if (list == Py_None) return true;
  std::vector<Ref> items;
  if (!from_py(list, items)) return false;
  for (const Ref& item : items) {
    T value = extract(item.get());
    if (!value) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// A native tool that does nothing, to measure Python tools against.
tools::ToolPtr null_native_tool(std::string name) {
  return tools::typed_tool<tools::EmptyToolArgs>(
      std::move(name), std::nullopt,
      [](tools::ToolContext, tools::EmptyToolArgs) -> asio::awaitable<tools::ToolOutcome> { co_return tools::ToolResult(); });
}

constexpr auto kRunAgent =
    signature("run_agent", arg<Ref>("model"), arg<std::string>("prompt"), arg<Ref>("tools", none),
              arg<Ref>("toolsets", none), arg<std::optional<std::vector<std::string>>>("native_tools", none),
              arg<Ref>("environment", none), arg<Ref>("history", none), arg<Ref>("output_policy", none),
              arg<Ref>("capabilities", none));

Ref run_agent(Call call, Ref model_object, std::string prompt, Ref tool_objects, Ref toolset_objects,
              std::optional<std::vector<std::string>> native_tools, Ref environment_object, Ref history_object,
              Ref output_policy_object, Ref capability_objects) {
  auto model = model_api::py_model_from_any(call.state, model_object.get());
  if (!model) return nullptr;
  std::vector<tools::ToolPtr> tools;
  if (!extract_items(tool_objects.get(), tools, [&](PyObject* item) { return python_tool_of(call.state, item); })) {
    return nullptr;
  }
  std::vector<tools::ToolsetPtr> toolsets;
  if (!extract_items(toolset_objects.get(), toolsets, [&](PyObject* item) { return toolset_of(call.state, item); })) {
    return nullptr;
  }
  std::optional<quorvantis::runtime::OutputPolicy> output_policy;
  if (!extract_output_policy(call.state, output_policy_object.get(), output_policy)) return nullptr;
  std::vector<quorvantis::runtime::CapabilityBundlePtr> bundles;
  if (!extract_items(capability_objects.get(), bundles,
                     [&](PyObject* item) { return capability_bundle_of(call.state, item); })) {
    return nullptr;
  }
  quorvantis::runtime::Agent agent(std::move(model));
  for (const auto& bundle : bundles) agent = std::move(agent).with_capability_bundle(*bundle);
  if (output_policy) agent = std::move(agent).with_output_policy(std::move(*output_policy));
  agent.toolsets = std::move(toolsets);
  for (auto& tool : tools) agent.tools.insert(std::move(tool));
  for (auto& name : native_tools.value_or(std::vector<std::string>{})) agent.tools.insert(null_native_tool(std::move(name)));
  std::shared_ptr<environment::EnvironmentProvider> environment;
  if (environment_object.get() != Py_None) {
    auto spec = conversion::py_to_json(call.state, environment_object.get());
    if (!spec) return nullptr;
    environment = probe_environment(*spec);
  }
  model::MessageHistory history;
  if (history_object.get() != Py_None) {
    auto json = conversion::py_to_json(call.state, history_object.get());
    if (!json) return nullptr;
    auto messages = conversion::decode_record<std::vector<model::ModelMessage>>(*json, "history");
    if (!messages) return nullptr;
    history = model::MessageHistory(std::move(*messages));
  }
  return Ref::steal(bridge::spawn_py_future(
      call.state, run_probe_agent(std::move(agent), std::move(prompt), std::move(environment), std::move(history)),
      json_result_to_py));
}

using SnapshotOutcome = std::expected<PyToolsetContext, PyFutureError>;

asio::awaitable<SnapshotOutcome> toolset_snapshot(context::AgentContext context) {
  co_return co_await PyToolsetContext::from_agent_context(std::move(context));
}

constexpr auto kToolsetContext =
    signature("toolset_context", arg<Ref>("environment", none), arg<std::optional<std::string>>("run_id", none),
              arg<Ref>("metadata", none));

Ref toolset_context(Call call, Ref environment_object, std::optional<std::string> run_id, Ref metadata_object) {
  context::AgentContext context;
  if (run_id) context.run_id = core::RunId(std::move(*run_id));
  if (metadata_object.get() != Py_None) {
    auto metadata = conversion::optional_py_to_metadata(call.state, metadata_object.get());
    if (!metadata) return nullptr;
    context.metadata = std::move(metadata->get_ref<base::JsonObject&>());
  }
  if (environment_object.get() != Py_None) {
    auto spec = conversion::py_to_json(call.state, environment_object.get());
    if (!spec) return nullptr;
    context.dependencies.insert(bundles::EnvironmentHandle{probe_environment(*spec)});
  }
  ModuleState& state = call.state;
  return Ref::steal(bridge::spawn_py_future(call.state, toolset_snapshot(std::move(context)),
                                             [&state](PyToolsetContext&& snapshot) {
                                               return wrap_toolset_context(state, std::move(snapshot));
                                             }));
}

}  // namespace

std::vector<FunctionDef> agent_run_functions() {
  return {
      function<kRunAgent, run_agent>(
          "Run one prompt through a native agent over the model with the given PythonTools, Toolsets, "
          "native tools that return None, environment (as for toolset_context, plus 'files': {path: text}) and "
          "earlier messages (history) under an output policy and CapabilityBundles; resolves to "
          "{'result', 'records', 'context'}."),
      function<kToolsetContext, toolset_context>(
          "Resolves to the ToolsetContext of a fresh context with the given run id, metadata and environment: "
          "{'virtual': id, 'resources': [...]} or {'id', 'workspace', 'resources', 'export_error'}."),
  };
}

}  // namespace quorvantis::python::testing
