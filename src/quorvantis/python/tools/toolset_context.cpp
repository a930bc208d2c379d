#include "quorvantis/python/tools/toolset_context.hpp"

#include <utility>
#include <vector>

#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/context/state_export.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/tools/tool_context.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

using BoxedToolsetContext = Boxed<PyToolsetContext>;

const PyToolsetContext& snapshot_of(const Call& call) { return BoxedToolsetContext::of(call.self); }

Ref optional_text(const std::optional<std::string>& text) { return text ? new_str(*text) : Ref::borrow(Py_None); }

Ref toolset_run_id(Call call) {
  const auto& id = snapshot_of(call).context.run_id;
  return id ? new_str(id->str()) : Ref::borrow(Py_None);
}

Ref toolset_agent_id(Call call) { return new_str(snapshot_of(call).context.agent_id.str()); }

Ref toolset_session_id(Call call) {
  const auto& id = snapshot_of(call).context.session_id;
  return id ? new_str(id->str()) : Ref::borrow(Py_None);
}

Ref toolset_conversation_id(Call call) { return new_str(snapshot_of(call).context.conversation_id.str()); }

Ref toolset_run_step(Call call) {
  return Ref::check(PyLong_FromUnsignedLongLong(snapshot_of(call).context.runtime.agent_run_parameter));
}

// Also the run's attachments: tool calls receive the same map under that name.
Ref toolset_metadata(Call call) { return conversion::json_to_py(base::Json(snapshot_of(call).context.metadata)); }

Ref toolset_resources(Call call) {
  const auto& state = snapshot_of(call).environment_state;
  return resource_registry(state ? std::vector<environment::ResourceRef>(state->resources)
                                 : std::vector<environment::ResourceRef>{});
}

Ref toolset_environment(Call call) {
  const auto& provider = snapshot_of(call).environment_provider;
  if (!provider) return Ref::borrow(Py_None);
  return wrap_environment_provider(call.state, provider);
}

Ref toolset_raw_context(Call call) {
  return conversion::serialize_to_py(context::export_full_state(snapshot_of(call).context));
}

Ref toolset_workspace_root(Call call) { return optional_text(snapshot_of(call).workspace_root); }

}  // namespace

boost::asio::awaitable<PyToolsetContext> PyToolsetContext::from_agent_context(context::AgentContext context) {
  PyToolsetContext snapshot{std::move(context), std::nullopt, std::nullopt, nullptr};
  if (auto handle = snapshot.context.dependencies.get<bundles::EnvironmentHandle>()) {
    snapshot.environment_provider = handle->provider;
  }
  if (snapshot.environment_provider) {
    snapshot.workspace_root = snapshot.environment_provider->shell_review_context().default_cwd;
    auto exported = co_await snapshot.environment_provider->export_state();
    if (exported) snapshot.environment_state = std::move(*exported);
  }
  co_return snapshot;
}

boost::asio::awaitable<callbacks::Outcome> call_toolset_callback(const callbacks::HeldCallback& callback,
                                                                 const context::AgentContext& context,
                                                                 std::optional<base::Json> extra) {
  PyToolsetContext snapshot = co_await PyToolsetContext::from_agent_context(context);
  ModuleState& state = callback.state();
  auto arguments = [&state, snapshot = std::move(snapshot), extra = std::move(extra)]() mutable -> Ref {
    Ref context_object = wrap_toolset_context(state, std::move(snapshot));
    if (!context_object || !extra) return context_object ? Ref::check(PyTuple_Pack(1, context_object.get())) : nullptr;
    Ref extra_object = conversion::json_to_py(*extra);
    return extra_object ? Ref::check(PyTuple_Pack(2, context_object.get(), extra_object.get())) : nullptr;
  };
  auto calling = callback.call(std::move(arguments), callbacks::Schedule::if_awaitable);
  co_return co_await std::move(calling);
}

Ref wrap_toolset_context(ModuleState& state, PyToolsetContext snapshot) {
  return BoxedToolsetContext::create(state.type(ClassSlot::toolset_context), std::move(snapshot));
}

Ref create_toolset_context_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "ToolsetContext"),
                     "Python projection of Quorvantis's toolset preparation context.")
      .holds<PyToolsetContext>()
      .property<toolset_run_id>("run_id", "The run id, or None.")
      .property<toolset_agent_id>("agent_id", "The agent id.")
      .property<toolset_session_id>("session_id", "The session id, or None.")
      .property<toolset_conversation_id>("conversation_id", "The conversation id.")
      .property<toolset_run_step>("run_step", "The run step.")
      .property<toolset_metadata>("metadata", "The context's metadata.")
      .property<toolset_resources>("resources", "A ResourceRegistry of the environment's exported resources.")
      .property<toolset_environment>("environment", "The run's environment provider, or None.")
      .property<toolset_raw_context>("raw_context", "The context's full resumable state.")
      .property<toolset_workspace_root>("workspace_root", "The environment's default working directory, or None.")
      .property<toolset_metadata>("run_attachments", "The run's attachments: the context's metadata.")
      .build(module, ClassSlot::toolset_context);
}

}  // namespace quorvantis::python
