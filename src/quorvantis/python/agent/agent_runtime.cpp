#include "quorvantis/python/agent/agent_runtime.hpp"

#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/agent_config.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/hitl_decisions.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/store/store_extraction.hpp"
#include "quorvantis/session/continuation.hpp"

namespace quorvantis::python::agent {

namespace {

namespace durable = quorvantis::agent::durable;

constexpr const char* kEnvironmentNone = "environment must not be None";
constexpr const char* kStateLabel = "runtime state";

// The value of an `AgentRuntime` object.
struct PyAgentRuntime {
  durable::AgentRuntime runtime;
};

using BoxedRuntime = Boxed<PyAgentRuntime>;
using quorvantis::agent::AgentStreamResult;

durable::AgentRuntime& runtime_of(PyObject* self) { return BoxedRuntime::of(self).runtime; }

Ref raise_busy(const durable::AgentRuntimeBusy& busy) { return raise(PyExc_RuntimeError, "{}", busy.display()); }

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

// The runtime over the filled agent builder. g++ 12 takes the builder's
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
  return PyAgentRuntime{std::move(builder).build()};
}
#pragma GCC diagnostic pop

constexpr auto kAgentRuntimeNew =
    joined_signature("AgentRuntime", kAgentParametersBefore,
                     std::make_tuple(arg<Ref>("session_store", none), arg<TextArg>("durable_session_id", none),
                                     arg<Ref>("stream_archive", none), arg<Ref>("replay_event_log", none),
                                     arg<Ref>("state", none)),
                     kAgentParametersAfter)
        .noting_failures();

Ref agent_runtime_new(Call call, AgentArguments arguments, Ref session_store, TextArg durable_session_id,
                      Ref stream_archive, Ref replay_event_log, Ref state) {
  auto filled = fill_agent_builder(call.state, arguments);
  if (!filled) return nullptr;
  RuntimeArguments args{std::move(session_store), std::move(durable_session_id), std::move(stream_archive),
                        std::move(replay_event_log), std::move(state), std::move(arguments.environment)};
  RuntimeBinding binding;
  if (!extract_runtime_binding(call.state, args, binding)) return nullptr;
  if (!extract_effective_security_config(call.state, arguments.runtime_config.get(), arguments.security.get(),
                                         binding.security)) {
    return nullptr;
  }
  return BoxedRuntime::create(reinterpret_cast<PyTypeObject*>(call.self),
                              build_runtime(std::move(filled->builder), std::move(binding)));
}

// ---- Runs ----

constexpr auto kRuntimeRun = signature("run", arg<std::string>("prompt")).noting_failures();
constexpr auto kRuntimeRunStream = signature("run_stream", arg<std::string>("prompt")).noting_failures();
constexpr auto kRuntimeStream = signature("stream", arg<std::string>("prompt")).noting_failures();
constexpr auto kRuntimeResumeById =
    signature("resume_after_hitl_by_id", arg<std::string>("session_id"), arg<std::string>("run_id"),
              arg<Ref>("approvals", none), arg<Ref>("deferred_results", none))
        .noting_failures();

// The result objects are written as JSON on the runtime, so delivering them only wraps them.
auto written_result(AgentStreamResult&& outcome) { return run_result_data(outcome.result); }

auto result_wrap(ModuleState& state) {
  return [&state](std::shared_ptr<const RunResultData>&& data) { return wrap_run_result(state, std::move(data)); };
}

// Each awaitable runs in a delivery task of its own, which a cancelled future aborts: a durable run
// then goes on in that task to record how it ended.
Ref runtime_run(Call call, std::string prompt) {
  auto running = runtime_of(call.self).run(std::move(prompt), durable::RunRecords::dropped, durable::CallerTask::dedicated);
  return Ref::steal(bridge::spawn_py_future(call.state, std::move(running), written_result, result_wrap(call.state)));
}

Ref runtime_run_stream(Call call, std::string prompt) {
  ModuleState& state = call.state;
  auto running =
      runtime_of(call.self).run(std::move(prompt), durable::RunRecords::collected, durable::CallerTask::dedicated);
  return Ref::steal(bridge::spawn_py_future(
      state, std::move(running), [](AgentStreamResult&& outcome) { return stream_run_result_data(outcome); },
      [&state](StreamRunResultData&& data) { return wrap_stream_run_result(state, std::move(data)); }));
}

Ref runtime_stream(Call call, std::string prompt) {
  if (!bridge::shared_runtime()) return nullptr;
  auto started = runtime_of(call.self).stream(std::move(prompt), kPythonStreamOptions);
  if (!started) return raise_busy(started.error());
  return wrap_runtime_stream(call.state, std::move(started->handle), std::move(started->finish));
}

Ref runtime_resume_after_hitl_by_id(Call call, std::string session_id, std::string run_id, Ref approvals,
                                    Ref deferred_results) {
  auto results = parse_hitl_results(call.state, approvals.get(), deferred_results.get());
  if (!results) return nullptr;
  auto resuming = runtime_of(call.self).resume_after_hitl_by_id(std::move(session_id), std::move(run_id),
                                                                std::move(*results), durable::CallerTask::dedicated);
  return Ref::steal(bridge::spawn_py_future(call.state, std::move(resuming), written_result, result_wrap(call.state)));
}

// ---- State and environment ----

Ref durable_session_id_of(Call call) {
  auto id = runtime_of(call.self).durable_session_id();
  return id ? new_str(*id) : Ref::borrow(Py_None);
}

// `export_state` or `export_full_state`.
template <std::expected<context::ResumableState, durable::AgentRuntimeBusy> (durable::AgentRuntime::*Export)() const>
Ref export_runtime_state(Call call) {
  auto exported = (runtime_of(call.self).*Export)();
  if (!exported) return raise_busy(exported.error());
  return conversion::serialize_to_py(*exported);
}

constexpr auto kExportState = signature("export_state");
constexpr auto kExportFullState = signature("export_full_state");

constexpr auto kSetEnvironment = signature("set_environment", arg<Ref>("environment")).noting_failures();
Ref set_environment(Call call, Ref environment) {
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  if (!provider) return raise(PyExc_ValueError, "{}", kEnvironmentNone);
  if (auto set = runtime_of(call.self).set_environment(std::move(provider)); !set) return raise_busy(set.error());
  return Ref::borrow(Py_None);
}

constexpr auto kExportEnvironmentState = signature("export_environment_state");
Ref export_environment_state(Call call) {
  return Ref::steal(bridge::spawn_py_future(
      call.state, runtime_of(call.self).export_environment_state(),
      [](std::optional<environment::EnvironmentState>&& state) { return conversion::serialize_to_py(state); }));
}

constexpr auto kResumeSnapshot =
    signature("resume_snapshot", arg<std::string>("session_id"), arg<std::string>("run_id")).noting_failures();
Ref resume_snapshot(Call call, std::string session_id, std::string run_id) {
  return Ref::steal(bridge::spawn_py_future(
      call.state,
      runtime_of(call.self).resume_snapshot(core::SessionId(std::move(session_id)), core::RunId(std::move(run_id))),
      [](session::SessionResumeSnapshot&& snapshot) { return conversion::serialize_to_py(snapshot); }));
}

}  // namespace

const durable::AgentRuntime* agent_runtime_of(ModuleState& state, PyObject* object) {
  if (!Py_IS_TYPE(object, state.type(ClassSlot::agent_runtime))) return nullptr;
  return &runtime_of(object);
}

Ref create_agent_runtime_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.AgentRuntime", "Python wrapper around the owned Quorvantis SDK runtime.");
  builder.holds<PyAgentRuntime>()
      .constructor<kAgentRuntimeNew, with_agent_arguments<agent_runtime_new>>()
      .property<durable_session_id_of>(
          "durable_session_id", "The durable session id this runtime records under, or None when it is not durable.")
      .method<kRuntimeRun, runtime_run>("Run the prompt on the runtime's session; resolves to a RunResult.")
      .method<kRuntimeRunStream, runtime_run_stream>(
          "Run the prompt on the runtime's session collecting its stream records; resolves to a StreamRunResult.")
      .method<kRuntimeStream, runtime_stream>(
          "Start a live run of the prompt on the runtime's session; the session takes it when the stream is finished.")
      .method<kExportState, export_runtime_state<&durable::AgentRuntime::export_state>>(
          "Export the session's resumable state with the default sections.")
      .method<kExportFullState, export_runtime_state<&durable::AgentRuntime::export_full_state>>(
          "Export the session's resumable state with every optional section.")
      .method<kExportEnvironmentState, export_environment_state>(
          "Export the attached environment's state, or None without an environment.")
      .method<kSetEnvironment, set_environment>("Attach an environment provider to the runtime's session.")
      .method<kResumeSnapshot, resume_snapshot>("Load a run's resume snapshot from the bound session store.")
      .method<kRuntimeResumeById, runtime_resume_after_hitl_by_id>(
          "Resume a durable run waiting for human decisions by its ids; resolves to a RunResult.");
  return builder.build(module, ClassSlot::agent_runtime);
}

}  // namespace quorvantis::python::agent
