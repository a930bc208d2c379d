#include "quorvantis/python/agent/agent_runtime.hpp"

#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/agent_config.hpp"
#include "quorvantis/python/agent/environment_export.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/runtime_runs.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/runtime.hpp"
#include "quorvantis/python/store/store_extraction.hpp"
#include "quorvantis/session/continuation.hpp"

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;
namespace durable = quorvantis::agent::durable;

constexpr const char* kEnvironmentNone = "environment must not be None";
constexpr const char* kStateLabel = "runtime state";

using BoxedRuntime = Boxed<PyAgentRuntime>;

std::shared_ptr<RuntimeLock> runtime_of(PyObject* self) { return BoxedRuntime::of(self).runtime; }

// ---- Construction ----

// The arguments the runtime adds to the agent's, and the environment it places on its session.
struct RuntimeArguments {
  Ref session_store;
  std::optional<std::string> durable_session_id;
  Ref stream_archive;
  Ref replay_event_log;
  Ref state;
  Ref environment;
};

// What those arguments give, converted and checked.
struct RuntimeBinding {
  std::shared_ptr<session::SessionStore> session_store;
  std::optional<std::string> durable_session_id;
  std::shared_ptr<stream::StreamArchive> stream_archive;
  std::shared_ptr<stream::ReplayEventLog> replay_event_log;
  std::optional<context::ResumableState> state;
  std::shared_ptr<environment::EnvironmentProvider> environment;
  std::optional<context::SecurityConfig> security;
};

// Converts the runtime's own arguments in the order their errors are reported; false with the
// first failure raised.
bool extract_runtime_binding(ModuleState& state, RuntimeArguments& args, RuntimeBinding& out) {
  if (!store::extract_session_store(state, args.session_store.get(), out.session_store)) return false;
  out.durable_session_id = std::move(args.durable_session_id);
  if (!store::extract_stream_archive(state, args.stream_archive.get(), out.stream_archive)) return false;
  if (!store::extract_replay_event_log(state, args.replay_event_log.get(), out.replay_event_log)) return false;
  if (args.state.get() != Py_None) {
    auto json = conversion::py_to_json(state, args.state.get());
    if (!json) return false;
    out.state = conversion::decode_record<context::ResumableState>(*json, kStateLabel);
    if (!out.state) return false;
  }
  return extract_environment_provider(state, args.environment.get(), out.environment);
}

// The runtime over the filled agent builder, placed behind its lock. g++ 12 takes the builder's
// empty admission lease, moved in its constructor, for an uninitialised one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PyAgentRuntime build_runtime(quorvantis::agent::AgentBuilder agent, RuntimeBinding binding) {
  durable::AgentRuntimeBuilder builder(std::move(agent));
  if (binding.session_store) builder = std::move(builder).session_store(std::move(binding.session_store));
  if (binding.durable_session_id) {
    builder = std::move(builder).durable_session_id(std::move(*binding.durable_session_id));
  }
  if (binding.stream_archive) builder = std::move(builder).stream_archive(std::move(binding.stream_archive));
  if (binding.replay_event_log) builder = std::move(builder).replay_event_log(std::move(binding.replay_event_log));
  if (binding.state) builder = std::move(builder).state(std::move(*binding.state));
  if (binding.environment) builder = std::move(builder).environment(std::move(binding.environment));
  if (binding.security) builder = std::move(builder).security(std::move(*binding.security));
  auto runtime = std::move(builder).build();
  std::optional<std::string> durable_session_id;
  if (runtime.durability()) durable_session_id = runtime.durability()->session_id;
  return PyAgentRuntime{std::make_shared<RuntimeLock>(std::move(runtime)), std::move(durable_session_id)};
}
#pragma GCC diagnostic pop

constexpr auto kAgentRuntimeNew =
    signature("AgentRuntime", arg<Ref>("model"), arg<PythonToolArgs>("tools", none),
              arg<TextArgs>("instructions", none), arg<TextArg>("name", none), arg<Ref>("model_settings", none),
              arg<Ref>("request_params", none), arg<Ref>("output_schema", none), arg<Ref>("output_policy", none),
              arg<SubagentArgs>("subagents", none), arg<TextArg>("subagent_delegation_mode", none),
              arg<CapabilityBundleArgs>("capability_bundles", none), arg<ToolsetArgs>("toolsets", none),
              arg<ApprovalArgs>("approval_required_tools", none), arg<Ref>("runtime_config", none),
              arg<Ref>("skills", none), arg<Ref>("environment", none), arg<Ref>("media_uploader", none),
              arg<Ref>("session_store", none), arg<TextArg>("durable_session_id", none),
              arg<Ref>("stream_archive", none), arg<Ref>("replay_event_log", none), arg<Ref>("state", none),
              arg<Ref>("tool_config", none), arg<Ref>("security", none))
        .noting_failures();

Ref agent_runtime_new(Call call, Ref model, PythonToolArgs tools, TextArgs instructions, TextArg name,
                      Ref model_settings, Ref request_params, Ref output_schema, Ref output_policy,
                      SubagentArgs subagents, TextArg subagent_delegation_mode, CapabilityBundleArgs capability_bundles,
                      ToolsetArgs toolsets, ApprovalArgs approval_required_tools, Ref runtime_config, Ref skills,
                      Ref environment, Ref media_uploader, Ref session_store, TextArg durable_session_id,
                      Ref stream_archive, Ref replay_event_log, Ref state, Ref tool_config, Ref security) {
  auto filled = fill_agent_builder(
      call.state, AgentArguments{std::move(model), std::move(tools), std::move(instructions), std::move(name),
                                 std::move(model_settings), std::move(request_params), std::move(output_schema),
                                 std::move(output_policy), std::move(subagents), std::move(subagent_delegation_mode),
                                 std::move(capability_bundles), std::move(toolsets), std::move(approval_required_tools),
                                 runtime_config, std::move(skills), std::move(media_uploader), std::move(tool_config)});
  if (!filled) return nullptr;
  RuntimeArguments args{std::move(session_store), std::move(durable_session_id), std::move(stream_archive),
                        std::move(replay_event_log), std::move(state), std::move(environment)};
  RuntimeBinding binding;
  if (!extract_runtime_binding(call.state, args, binding)) return nullptr;
  if (!extract_effective_security_config(call.state, runtime_config.get(), security.get(), binding.security)) {
    return nullptr;
  }
  return BoxedRuntime::create(reinterpret_cast<PyTypeObject*>(call.self),
                              build_runtime(std::move(filled->builder), std::move(binding)));
}

// ---- Members ----

Ref durable_session_id_of(Call call) {
  const auto& id = BoxedRuntime::of(call.self).durable_session_id;
  return id ? new_str(*id) : Ref::borrow(Py_None);
}

// The synchronous members never wait for the lock: the run holding it may need this thread's
// interpreter lock or event loop before it can end, and such a wait would never return.
std::optional<async::MutexGuard<durable::AgentRuntime>> try_runtime(PyObject* self) {
  auto guard = runtime_of(self)->try_lock();
  if (!guard) raise(PyExc_RuntimeError, "{}", kRuntimeBusy);
  return guard;
}

// `export_state` or `export_full_state`; the lock is given back before the dict is made.
template <context::ResumableState (durable::AgentRuntime::*Export)() const>
Ref export_runtime_state(Call call) {
  auto runtime = try_runtime(call.self);
  if (!runtime) return nullptr;
  auto exported = ((**runtime).*Export)();
  runtime.reset();
  return conversion::serialize_to_py(exported);
}

constexpr auto kExportState = signature("export_state");
constexpr auto kExportFullState = signature("export_full_state");

constexpr auto kSetEnvironment = signature("set_environment", arg<Ref>("environment")).noting_failures();
Ref set_environment(Call call, Ref environment) {
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  if (!provider) return raise(PyExc_ValueError, "{}", kEnvironmentNone);
  auto runtime = try_runtime(call.self);
  if (!runtime) return nullptr;
  (*runtime)->restore_environment(std::move(provider));
  return Ref::borrow(Py_None);
}

// The session's environment state, under the lock for the whole export; none without an environment.
asio::awaitable<EnvironmentExport> export_environment(std::shared_ptr<RuntimeLock> lock) {
  auto runtime = co_await lock->lock();
  auto exporting = export_session_environment(runtime->session());
  co_return co_await std::move(exporting);
}

constexpr auto kExportEnvironmentState = signature("export_environment_state");
Ref export_environment_state(Call call) {
  return Ref::steal(runtime::spawn_py_future(call.state, export_environment(runtime_of(call.self)),
                                             [](std::optional<environment::EnvironmentState>&& state) {
                                               return conversion::serialize_to_py(state);
                                             }));
}

// The bound store's snapshot of exactly the ids asked for: the session id is not compared with the
// bound one. The lock is given back when this returns, before the result is converted.
using SnapshotResult = std::expected<session::SessionResumeSnapshot, durable::AgentDurabilityError>;
asio::awaitable<SnapshotResult> runtime_resume_snapshot(std::shared_ptr<RuntimeLock> lock, core::SessionId session_id,
                                                        core::RunId run_id) {
  auto runtime = co_await lock->lock();
  if (!runtime->durability()) co_return std::unexpected(durable::AgentDurabilityError::not_bound());
  auto store = runtime->durability()->store;
  auto snapshot = co_await store->resume_snapshot(session_id, run_id);
  if (!snapshot) co_return std::unexpected(durable::AgentDurabilityError::store(std::move(snapshot.error())));
  co_return std::move(*snapshot);
}

asio::awaitable<std::expected<session::SessionResumeSnapshot, PyFutureError>> load_resume_snapshot(
    std::shared_ptr<RuntimeLock> lock, core::SessionId session_id, core::RunId run_id) {
  auto snapshot = co_await runtime_resume_snapshot(std::move(lock), std::move(session_id), std::move(run_id));
  if (!snapshot) co_return std::unexpected(durability_error_to_py(snapshot.error()));
  co_return std::move(*snapshot);
}

constexpr auto kResumeSnapshot =
    signature("resume_snapshot", arg<std::string>("session_id"), arg<std::string>("run_id")).noting_failures();
Ref resume_snapshot(Call call, std::string session_id, std::string run_id) {
  return Ref::steal(runtime::spawn_py_future(
      call.state,
      load_resume_snapshot(runtime_of(call.self), core::SessionId(std::move(session_id)),
                           core::RunId(std::move(run_id))),
      [](session::SessionResumeSnapshot&& snapshot) { return conversion::serialize_to_py(snapshot); }));
}

}  // namespace

std::shared_ptr<RuntimeLock> agent_runtime_lock(ModuleState& state, PyObject* object) {
  if (!Py_IS_TYPE(object, state.type(ClassSlot::agent_runtime))) return nullptr;
  return runtime_of(object);
}

Ref create_agent_runtime_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.AgentRuntime", "Python wrapper around the owned Quorvantis SDK runtime.");
  builder.holds<PyAgentRuntime>()
      .constructor<kAgentRuntimeNew, agent_runtime_new>()
      .property<durable_session_id_of>(
          "durable_session_id", "The durable session id this runtime records under, or None when it is not durable.")
      .method<kRuntimeRun, runtime_run>(kRuntimeRunDoc)
      .method<kRuntimeRunStream, runtime_run_stream>(kRuntimeRunStreamDoc)
      .method<kRuntimeStream, runtime_stream>(kRuntimeStreamDoc)
      .method<kExportState, export_runtime_state<&durable::AgentRuntime::export_state>>(
          "Export the session's resumable state with the default sections.")
      .method<kExportFullState, export_runtime_state<&durable::AgentRuntime::export_full_state>>(
          "Export the session's resumable state with every optional section.")
      .method<kExportEnvironmentState, export_environment_state>(
          "Export the attached environment's state, or None without an environment.")
      .method<kSetEnvironment, set_environment>("Attach an environment provider to the runtime's session.")
      .method<kResumeSnapshot, resume_snapshot>("Load a run's resume snapshot from the bound session store.")
      .method<kRuntimeResumeById, runtime_resume_after_hitl_by_id>(kRuntimeResumeByIdDoc);
  return builder.build(module, ClassSlot::agent_runtime);
}

}  // namespace quorvantis::python::agent
