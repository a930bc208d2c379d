// Probes that hand pytest a `_native.ToolContext` over a native call context with the parts a test
// chooses, and cancel its token from the native side.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/python/tools/tool_context.hpp"

namespace quorvantis::python::testing {
namespace {

namespace env = quorvantis::environment;

// {"agent_id", "session_id"?, "metadata"?}
context::AgentContextHandle agent_context(const base::Json& spec) {
  context::AgentContext agent(core::AgentId(spec.at("agent_id").get<std::string>()));
  if (spec.contains("session_id")) agent.set_session_id(core::SessionId(spec["session_id"].get<std::string>()));
  agent.metadata = spec.value("metadata", base::JsonObject{});
  return context::AgentContextHandle(std::move(agent));
}

constexpr auto kToolContext = signature(
    "tool_context", arg<std::string>("run_id", "run"), arg<std::string>("conversation_id", "conv"),
    arg<std::uint64_t>("run_step", 0), arg<std::uint64_t>("retry", 0), arg<std::uint64_t>("max_retries", 0),
    arg<Ref>("metadata", none), arg<Ref>("attachments", none), arg<Ref>("approval", none),
    arg<Ref>("deferred_result", none), arg<Ref>("agent", none), arg<Ref>("host_environment", none),
    arg<Ref>("store_environment", none));

Ref tool_context(Call call, std::string run_id, std::string conversation_id, std::uint64_t run_step,
                 std::uint64_t retry, std::uint64_t max_retries, Ref metadata, Ref attachments, Ref approval,
                 Ref deferred_result, Ref agent, Ref host_environment, Ref store_environment) {
  // Each part as JSON, null when left out; false with an exception set.
  base::Json metadata_json, attachments_json, approval_json, deferred_json, agent_json, host_json, store_json;
  auto read = [&](const Ref& object, base::Json& out) {
    if (object.get() == Py_None) return true;
    auto json = conversion::py_to_json(call.state, object.get());
    if (json) out = std::move(*json);
    return json.has_value();
  };
  if (!read(metadata, metadata_json) || !read(attachments, attachments_json) || !read(approval, approval_json) ||
      !read(deferred_result, deferred_json) || !read(agent, agent_json) || !read(host_environment, host_json) ||
      !read(store_environment, store_json)) {
    return nullptr;
  }
  tools::ToolContext context(std::move(run_id), std::move(conversation_id), run_step);
  context.retry = retry;
  context.max_retries = max_retries;
  if (!metadata_json.is_null()) context.metadata = metadata_json.get<base::JsonObject>();
  if (!attachments_json.is_null()) context.context_metadata = attachments_json.get<base::JsonObject>();
  if (!approval_json.is_null()) context.approval = tools::approval_state_from_json(approval_json).value();
  if (!deferred_json.is_null()) context.deferred_result = deferred_json;
  if (!agent_json.is_null()) context.dependencies.insert(agent_context(agent_json));
  if (!host_json.is_null()) {
    context::DependencyStore host;
    host.insert(bundles::EnvironmentHandle{scripted_environment(host_json)});
    context.dependencies.insert(context::HostCapabilities(std::move(host)));
  }
  if (!store_json.is_null()) context.dependencies.insert(bundles::EnvironmentHandle{scripted_environment(store_json)});
  return wrap_tool_context(call.state, std::move(context));
}

constexpr auto kCancelToolContext = signature("cancel_tool_context", arg<Ref>("context"));

Ref cancel_tool_context(Call call, Ref context) {
  PyToolContext* native = tool_context_of(call.state, context.get());
  if (!native) return nullptr;
  native->context.cancellation_token.cancel();
  return Ref::borrow(Py_None);
}

}  // namespace

std::shared_ptr<env::EnvironmentProvider> scripted_environment(const base::Json& spec) {
  env::testing::ScriptedEnvironmentProvider::Script script;
  if (spec.contains("workspace")) script.review.default_cwd = spec["workspace"].get<std::string>();
  if (spec.contains("export_error")) {
    script.errors.emplace("export_state", env::EnvironmentError::provider_failed(spec["export_error"].get<std::string>()));
  }
  auto provider = std::make_shared<env::testing::ScriptedEnvironmentProvider>(spec.at("id").get<std::string>(), script);
  for (const auto& resource : spec.value("resources", base::Json::array())) {
    provider->files() = std::move(provider->files()).with_resource(env::from_json<env::ResourceRef>(resource).value());
  }
  return provider;
}

std::vector<FunctionDef> tool_context_functions() {
  return {
      function<kToolContext, tool_context>(
          "A ToolContext over a native call context with the given parts; environments are {'id', 'workspace', "
          "'resources', 'export_error'}, the agent {'agent_id', 'session_id', 'metadata'}."),
      function<kCancelToolContext, cancel_tool_context>("Cancel the call's token from the native side."),
  };
}

}  // namespace quorvantis::python::testing
