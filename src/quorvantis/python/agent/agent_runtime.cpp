#include "quorvantis/python/agent/agent.hpp"

#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/session/operations.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/python/agent/agent_config.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/store/store_extraction.hpp"
#include "quorvantis/session/continuation.hpp"
#include "quorvantis/session/store/store.hpp"

namespace quorvantis::python::agent {

namespace {

namespace durable = quorvantis::agent::durable;

constexpr const char* kStateLabel = "runtime state";

using BoxedRuntime = Boxed<durable::AgentRuntime>;

durable::AgentRuntime& runtime_of(PyObject* self) { return BoxedRuntime::of(self); }

Ref raise_busy(const durable::AgentRuntimeBusy& busy) { return raise(PyExc_RuntimeError, "{}", busy.display()); }

// ---- Construction ----

constexpr auto kAgentRuntimeNew =
    joined_signature("AgentRuntime", kAgentParametersBefore,
                     std::make_tuple(arg<Ref>("session_store", none), arg<TextArg>("durable_session_id", none),
                                     arg<Ref>("stream_archive", none), arg<Ref>("replay_event_log", none),
                                     arg<Ref>("state", none)),
                     kAgentParametersAfter)
        .noting_failures();

// The runtime's own arguments are converted in the order their errors are reported. g++ 12 takes
// the builder's empty admission lease, moved in its constructor, for an uninitialised one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Ref agent_runtime_new(Call call, AgentArguments arguments, Ref session_store, TextArg durable_session_id,
                      Ref stream_archive, Ref replay_event_log, Ref state) {
  auto filled = fill_agent_builder(call.state, arguments);
  if (!filled) return nullptr;
  durable::AgentRuntimeOptions options;
  if (!store::extract_session_store(call.state, session_store.get(), options.session_store)) return nullptr;
  options.durable_session_id = std::move(durable_session_id);
  if (!store::extract_stream_archive(call.state, stream_archive.get(), options.stream_archive)) return nullptr;
  if (!store::extract_replay_event_log(call.state, replay_event_log.get(), options.replay_event_log)) return nullptr;
  if (state.get() != Py_None) {
    options.state = conversion::py_to_record<context::ResumableState>(call.state, state.get(), kStateLabel);
    if (!options.state) return nullptr;
  }
  if (!extract_environment_provider(call.state, arguments.environment.get(), options.environment) ||
      !extract_effective_security_config(call.state, arguments.runtime_config.get(), arguments.security.get(),
                                         options.security)) {
    return nullptr;
  }
  return BoxedRuntime::create(
      reinterpret_cast<PyTypeObject*>(call.self),
      durable::AgentRuntimeBuilder(std::move(filled->builder)).options(std::move(options)).build());
}
#pragma GCC diagnostic pop

// ---- Runs ----

constexpr auto kRuntimeRun =
    signature("run", arg<std::string>("prompt")).noting_failures().returns("asyncio.Future[RunResult]");
constexpr auto kRuntimeRunStream = signature("run_stream", arg<std::string>("prompt"))
                                       .noting_failures()
                                       .returns("asyncio.Future[StreamRunResult]");
constexpr auto kRuntimeStream =
    signature("stream", arg<std::string>("prompt")).noting_failures().returns("AgentStream");
constexpr auto kRuntimeResumeById =
    signature("resume_after_hitl_by_id", arg<std::string>("session_id"), arg<std::string>("run_id"),
              arg<Ref>("approvals", none), arg<Ref>("deferred_results", none))
        .noting_failures()
        .returns("asyncio.Future[RunResult]");

// Each awaitable runs in a delivery task of its own, which a cancelled future aborts: the delivery
// then waits for a durable run to record how it ended. `run` resolves to a RunResult, `run_stream`
// to a StreamRunResult with the run's records.
Ref runtime_run(Call call, std::string prompt) {
  return spawn_run_result(call.state, runtime_of(call.self).run(std::move(prompt)));
}

Ref runtime_run_stream(Call call, std::string prompt) {
  return spawn_stream_run_result(call.state, runtime_of(call.self).run_stream(std::move(prompt)));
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
  return spawn_run_result(call.state, runtime_of(call.self).resume_after_hitl_by_id(
                                          std::move(session_id), std::move(run_id), std::move(*results)));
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

constexpr auto kExportState = signature("export_state").returns("dict[str, Any]");
constexpr auto kExportFullState = signature("export_full_state").returns("dict[str, Any]");

constexpr auto kSetEnvironment =
    signature("set_environment", arg<Ref>("environment")).noting_failures().returns("None");
Ref set_environment(Call call, Ref environment) {
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  if (!provider) return raise(PyExc_ValueError, "{}", quorvantis::agent::kEnvironmentNone);
  if (auto set = runtime_of(call.self).set_environment(std::move(provider)); !set) return raise_busy(set.error());
  return Ref::borrow(Py_None);
}

constexpr auto kExportEnvironmentState =
    signature("export_environment_state").returns("asyncio.Future[dict[str, Any] | None]");
Ref export_environment_state(Call call) {
  return Ref::steal(
      bridge::spawn_py_future(call.state, runtime_of(call.self).export_environment_state(), conversion::serialized));
}

constexpr auto kResumeSnapshot =
    signature("resume_snapshot", arg<std::string>("session_id"), arg<std::string>("run_id")).noting_failures();
Ref resume_snapshot(Call call, std::string session_id, std::string run_id) {
  return Ref::steal(bridge::spawn_py_future(
      call.state,
      runtime_of(call.self).resume_snapshot(core::SessionId(std::move(session_id)), core::RunId(std::move(run_id))),
      conversion::serialized));
}

}  // namespace

const durable::AgentRuntime* agent_runtime_of(ModuleState& state, PyObject* object) {
  if (!Py_IS_TYPE(object, state.type(ClassSlot::agent_runtime))) return nullptr;
  return &runtime_of(object);
}

Ref create_agent_runtime_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.AgentRuntime", "Python wrapper around the owned Quorvantis SDK runtime.");
  builder.holds<durable::AgentRuntime>()
      .constructor<kAgentRuntimeNew, with_agent_arguments<agent_runtime_new>>()
      .property<durable_session_id_of>(
          "durable_session_id", "The durable session id this runtime records under, or None when it is not durable.")
      .method<kRuntimeRun, runtime_run>(
          "Run the prompt on the runtime's session; resolves to a RunResult.")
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
