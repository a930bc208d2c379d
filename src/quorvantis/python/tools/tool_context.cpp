#include "quorvantis/python/tools/tool_context.hpp"

#include <expected>
#include <utility>

#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/context/state_export.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace asio = boost::asio;

namespace {

using BoxedToolContext = Boxed<PyToolContext>;
using BoxedAgentContextHandle = Boxed<PyAgentContextHandle>;

constexpr const char* kResourcesModule = "quorvantis.resources";
constexpr const char* kResourceRegistry = "ResourceRegistry";
// Call metadata the framework keeps for itself.
constexpr std::string_view kHiddenMetadataKeys[] = {"tool_call_id", "tool_name"};

Ref py_none() { return Ref::borrow(Py_None); }

const tools::ToolContext& call_context(const Call& call) { return BoxedToolContext::of(call.self).context; }

std::shared_ptr<context::AgentContextHandle> agent_handle(const Call& call) {
  return call_context(call).dependencies.get<context::AgentContextHandle>();
}

Ref full_state_to_py(const context::AgentContext& snapshot) {
  return conversion::serialize_to_py(context::export_full_state(snapshot));
}

// --- AgentContextHandle

constexpr auto kSnapshot = signature("snapshot");

Ref handle_snapshot(Call call) { return full_state_to_py(BoxedAgentContextHandle::of(call.self).handle.snapshot()); }

Ref handle_metadata(Call call) {
  base::JsonObject metadata =
      BoxedAgentContextHandle::of(call.self).handle.update([](context::AgentContext& c) { return c.metadata; });
  return conversion::json_to_py(base::Json(std::move(metadata)));
}

constexpr auto kSetMetadata = signature("set_metadata", arg<std::string>("key"), arg<Ref>("value"));

// A value with no JSON form is refused as a bad value, whichever class the conversion raised (the
// TypeError of `json.dumps` for a set, say); the conversion's exception stays as the cause.
std::nullptr_t refuse_as_value_error() {
  if (PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
  Ref cause = fetch_exception();
  std::string message;
  if (!cause || !try_str(cause.get(), message)) message = "<exception str() failed>";
  raise(PyExc_ValueError, "{}{}", conversion::kNotSerializable, message);
  if (cause) {
    Ref refused = fetch_exception();
    PyException_SetCause(refused.get(), Py_NewRef(cause.get()));
    PyException_SetContext(refused.get(), cause.release());
    restore_exception(std::move(refused));
  }
  return nullptr;
}

Ref handle_set_metadata(Call call, std::string key, Ref value) {
  auto json = conversion::py_to_json(call.state, value.get());
  if (!json) return refuse_as_value_error();
  BoxedAgentContextHandle::of(call.self).handle.update(
      [&](context::AgentContext& c) { c.metadata.insert_or_assign(std::move(key), std::move(*json)); });
  return py_none();
}

Ref wrap_agent_context_handle(ModuleState& state, context::AgentContextHandle handle) {
  return BoxedAgentContextHandle::create(state.type(ClassSlot::agent_context_handle),
                                         PyAgentContextHandle{std::move(handle)});
}

// --- ToolContext

Ref run_id(Call call) { return new_str(call_context(call).run_id); }
Ref conversation_id(Call call) { return new_str(call_context(call).conversation_id); }

// Only the field, copied under the context's lock: the whole context may be large.
Ref agent_id(Call call) {
  auto handle = agent_handle(call);
  if (!handle) return py_none();
  return new_str(handle->update([](context::AgentContext& c) { return c.agent_id.str(); }));
}

Ref session_id(Call call) {
  auto handle = agent_handle(call);
  if (!handle) return py_none();
  auto id = handle->update([](context::AgentContext& c) { return c.session_id; });
  return id ? new_str(id->str()) : py_none();
}

Ref run_step(Call call) { return Ref::check(PyLong_FromUnsignedLongLong(call_context(call).run_step)); }
Ref retry(Call call) { return Ref::check(PyLong_FromUnsignedLongLong(call_context(call).retry)); }
Ref max_retries(Call call) { return Ref::check(PyLong_FromUnsignedLongLong(call_context(call).max_retries)); }

Ref metadata(Call call) {
  base::Json visible = base::Json::object();
  for (const auto& [key, value] : call_context(call).metadata) {
    if (std::ranges::find(kHiddenMetadataKeys, key) == std::end(kHiddenMetadataKeys)) visible[key] = value;
  }
  return conversion::json_to_py(visible);
}

Ref run_attachments(Call call) { return conversion::json_to_py(base::Json(call_context(call).context_metadata)); }

Ref context_handle(Call call) {
  auto handle = agent_handle(call);
  if (!handle) return py_none();
  return wrap_agent_context_handle(call.state, *handle);
}

Ref workspace_root(Call call) {
  auto provider = BoxedToolContext::of(call.self).environment_provider();
  if (!provider) return py_none();
  auto cwd = provider->shell_review_context().default_cwd;
  return cwd ? new_str(*cwd) : py_none();
}

Ref environment(Call call) {
  auto provider = BoxedToolContext::of(call.self).environment_provider();
  if (!provider) return py_none();
  return wrap_environment_provider(call.state, std::move(provider));
}

Ref raw_context(Call call) {
  auto handle = agent_handle(call);
  if (!handle) return py_none();
  return full_state_to_py(handle->snapshot());
}

using ExportedResources = std::expected<std::vector<environment::ResourceRef>, PyFutureError>;

asio::awaitable<ExportedResources> exported_resources(std::shared_ptr<environment::EnvironmentProvider> provider) {
  auto state = co_await provider->export_state();
  if (!state) co_return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, state.error().display()));
  co_return std::move(state->resources);
}

constexpr auto kExportResources = signature("export_resources");

Ref export_resources(Call call) {
  auto provider = BoxedToolContext::of(call.self).environment_provider();
  if (!provider) return py_none();
  return Ref::steal(bridge::spawn_py_future(call.state, exported_resources(std::move(provider)), resource_registry));
}

Ref approval(Call call) {
  const auto& state = call_context(call).approval;
  if (!state) return py_none();
  return conversion::json_to_py(tools::approval_state_to_json(*state));
}

Ref deferred_result(Call call) {
  const auto& result = call_context(call).deferred_result;
  return result ? conversion::json_to_py(*result) : py_none();
}

constexpr auto kIsCancelled = signature("is_cancelled");

Ref is_cancelled(Call call) { return Ref::borrow(call_context(call).cancellation_token.is_cancelled() ? Py_True : Py_False); }

asio::awaitable<std::expected<bool, PyFutureError>> wait_cancelled(core::CancellationToken token) {
  co_await token.cancelled();
  co_return true;
}

constexpr auto kCancelled = signature("cancelled");

Ref cancelled(Call call) {
  return Ref::steal(bridge::spawn_py_future(call.state, wait_cancelled(call_context(call).cancellation_token),
                                             [](bool) { return Ref::borrow(Py_True); }));
}

}  // namespace

Ref resource_registry(std::vector<environment::ResourceRef>&& resources) {
  Ref list = conversion::serialize_to_py(resources);
  if (!list) return nullptr;
  Ref module = Ref::check(PyImport_ImportModule(kResourcesModule));
  Ref registry = module ? Ref::check(PyObject_GetAttrString(module.get(), kResourceRegistry)) : Ref();
  return registry ? Ref::check(PyObject_CallOneArg(registry.get(), list.get())) : Ref();
}

std::shared_ptr<environment::EnvironmentProvider> PyToolContext::environment_provider() const {
  return bundles::maybe_environment_provider(context);
}

Ref wrap_tool_context(ModuleState& state, tools::ToolContext context) {
  return BoxedToolContext::create(state.type(ClassSlot::tool_context), PyToolContext{std::move(context)});
}

PyToolContext* tool_context_of(ModuleState& state, PyObject* object) {
  if (!check_instance(object, state.type(ClassSlot::tool_context))) return nullptr;
  return &BoxedToolContext::of(object);
}

Ref create_agent_context_handle_class(PyObject* module) {
  return TypeBuilder("quorvantis._native.AgentContextHandle",
                     "Python projection of a shared Quorvantis context snapshot handle.")
      .holds<PyAgentContextHandle>()
      .method<kSnapshot, handle_snapshot>("The context's full resumable state.")
      .property<handle_metadata>("metadata", "The context's metadata.")
      .method<kSetMetadata, handle_set_metadata>("Set one metadata entry of the live context.")
      .build(module, ClassSlot::agent_context_handle);
}

Ref create_tool_context_class(PyObject* module) {
  return TypeBuilder("quorvantis._native.ToolContext",
                     "Python projection of Quorvantis's tool execution context.")
      .holds<PyToolContext>()
      .property<run_id>("run_id", "The run id.")
      .property<conversation_id>("conversation_id", "The conversation id.")
      .property<agent_id>("agent_id", "The agent id of the shared context, or None.")
      .property<session_id>("session_id", "The session id of the shared context, or None.")
      .property<run_step>("run_step", "The run step.")
      .property<retry>("retry", "The retry counter of this call.")
      .property<max_retries>("max_retries", "The call's retry budget.")
      .property<metadata>("metadata", "The call's metadata.")
      .property<run_attachments>("run_attachments", "The run's attachments.")
      .property<context_handle>("context_handle", "A handle on the shared context, or None.")
      .property<workspace_root>("workspace_root", "The environment's default working directory, or None.")
      .property<environment>("environment", "The call's environment provider, or None.")
      .property<raw_context>("raw_context", "The shared context's full resumable state, or None.")
      .method<kExportResources, export_resources>(
          "None without an environment; else an awaitable of the environment's ResourceRegistry.")
      .property<approval>("approval", "The approval decision of a resumed call, or None.")
      .property<deferred_result>("deferred_result", "The deferred result of a resumed call, or None.")
      .method<kIsCancelled, is_cancelled>("Whether the call is cancelled.")
      .method<kCancelled, cancelled>("An awaitable that completes with True once the call is cancelled.")
      .build(module, ClassSlot::tool_context);
}

}  // namespace quorvantis::python
