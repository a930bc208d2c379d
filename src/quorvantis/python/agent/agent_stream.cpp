#include "quorvantis/python/agent/agent_stream.hpp"

#include <expected>
#include <string>
#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/run_outcome.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/async/unabandoned_task.hpp"
#include "quorvantis/context/state_export.hpp"
#include "quorvantis/python/agent/agent_stream_control.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/agent/agent_runtime.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/runtime.hpp"
#include "quorvantis/python/type_builder.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;
using quorvantis::agent::AgentLiveStreamResult;
using quorvantis::agent::AgentStreamHandle;
using quorvantis::agent::AgentStreamStatusSnapshot;

constexpr std::string_view kStreamBusy = "stream is busy";
constexpr std::string_view kStreamAlreadyCompleted = "stream has already completed";

using BoxedStream = Boxed<PyAgentStream>;
using LiveOutcome = std::expected<AgentLiveStreamResult, PyFutureError>;

AgentStreamCore& core_of(PyObject* self) { return *BoxedStream::of(self).core; }

PyFutureError already_completed() {
  return PyFutureError(PyFutureError::Kind::stream, std::string(kStreamAlreadyCompleted));
}

// After `detach` the background finish owns the run, also before its task has taken the handle out
// of the slot: a later `recv` ends at once and a later `join` or `result` is refused, whichever
// reaches the slot first.
Ref answered_after_detach(ModuleState& state, std::expected<Ref, PyFutureError> outcome) {
  Ref future = runtime::new_future(state);
  if (!future || !runtime::complete_now(state, future.get(), std::move(outcome))) return nullptr;
  return future;
}

// Gives the lease back however the finish ends, an abort included. Only the finish that took the
// handle holds it: one that found the slot empty, or was dropped while waiting for it, leaves the
// session busy for the run another finish still has.
struct LeaseRelease {
  quorvantis::agent::LeasePtr lease;
  ~LeaseRelease() {
    if (lease) lease->release();
  }
};

LiveOutcome stream_outcome(std::expected<AgentLiveStreamResult, quorvantis::agent::AgentStreamError> finished) {
  if (!finished) return std::unexpected(stream_error_to_py(finished.error()));
  return std::move(*finished);
}

// Ends the run the handle stands for and writes it into the bound runtime or session; a stream
// bound to neither is joined. Their lock is held until the run has ended and been recorded.
asio::awaitable<LiveOutcome> finish_run(AgentStreamCore& core, AgentStreamHandle handle) {
  if (core.runtime) {
    auto finish = core.runtime->finish(std::move(handle));
    auto finished = co_await std::move(finish);
    core.run_ended.store(true);
    if (!finished) co_return std::unexpected(durability_error_to_py(finished.error()));
    co_return std::move(*finished);
  }
  if (core.session) {
    auto finish = quorvantis::agent::finish_session_stream(core.session, std::move(handle));
    auto finished = co_await std::move(finish);
    core.run_ended.store(true);
    co_return stream_outcome(std::move(finished));
  }
  auto join = std::move(handle).join();
  auto joined = co_await std::move(join);
  core.run_ended.store(true);
  co_return stream_outcome(std::move(joined));
}

// Takes the handle out of the slot; none once a finish took it.
asio::awaitable<std::optional<AgentStreamHandle>> take_handle(AgentStreamCore::HandleSlot& slot) {
  auto guard = co_await slot.lock();
  std::optional<AgentStreamHandle> handle = std::move(*guard);
  guard->reset();
  co_return handle;
}

// The finish of a run whose handle the caller took: the receiver is closed first, so the run never
// waits for queue space nobody will make (the outcome still carries every record the run emitted),
// and the lease goes back only once the run has ended and been written back.
asio::awaitable<LiveOutcome> finish_taken(std::shared_ptr<AgentStreamCore> core, AgentStreamHandle handle) {
  LeaseRelease release{core->lease};
  handle.close_receiver();
  auto finishing = finish_run(*core, std::move(handle));
  co_return co_await std::move(finishing);
}

// `join` and `result`. The wait must not cancel the finish: a finish dropped half-way would leave
// the run going with nobody to write its outcome into the session or runtime, and the lease given
// back while it still runs. So the finish is a task of its own; a caller who gives up interrupts the
// run, as dropping an unfinished stream does, and the finish still ends it.
asio::awaitable<LiveOutcome> finish_stream(std::shared_ptr<AgentStreamCore> core) {
  auto taking = take_handle(*core->slot);
  auto handle = co_await std::move(taking);
  if (!handle) co_return std::unexpected(already_completed());
  auto finishing = async::run_unless_given_up(finish_taken(core, std::move(*handle)), [core](const async::AbortHandle&) {
    if (!core->run_ended.load()) core->controller.interrupt();
  });
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, finished.error().display()));
  co_return std::move(*finished);
}

// The result objects are written as JSON here, on the runtime, so delivering them only wraps them.
asio::awaitable<std::expected<StreamRunResultData, PyFutureError>> join_stream(std::shared_ptr<AgentStreamCore> core) {
  auto finishing = finish_stream(std::move(core));
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  auto data = stream_run_result_data(quorvantis::agent::into_stream_result(std::move(*finished)));
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

asio::awaitable<std::expected<std::shared_ptr<const RunResultData>, PyFutureError>> result_stream(
    std::shared_ptr<AgentStreamCore> core) {
  auto finishing = finish_stream(std::move(core));
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  auto data = run_result_data(finished->stream_result.result);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

// The background finish of `detach`; its outcome is nobody's.
asio::awaitable<void> finish_detached(std::shared_ptr<AgentStreamCore> core) {
  auto taking = take_handle(*core->slot);
  auto handle = co_await std::move(taking);
  if (!handle) co_return;
  auto finishing = finish_taken(std::move(core), std::move(*handle));
  auto finished = co_await std::move(finishing);
  (void)finished;
}

using EventData = std::shared_ptr<const StreamEventData>;
using RecvOutcome = std::expected<EventData, PyFutureError>;

// Holds the slot's lock while it waits, so pending `recv`s are served in turn. Null at the end.
asio::awaitable<RecvOutcome> receive(std::shared_ptr<AgentStreamCore::HandleSlot> slot) {
  std::optional<stream::AgentStreamRecord> record;
  {
    auto guard = co_await slot->lock();
    if (!*guard) co_return nullptr;
    auto next = (*guard)->receiver.recv();
    record = co_await std::move(next);
  }
  if (!record) co_return nullptr;
  auto data = stream_event_data(*record);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

using StateOutcome = std::expected<context::ResumableState, PyFutureError>;

asio::awaitable<StateOutcome> export_live_state(std::shared_ptr<quorvantis::agent::LiveRunState> state) {
  auto context = co_await state->context.lock();
  co_return context::export_full_state(*context);
}

// The snapshot once the handle has left the slot: whether the run has ended, the error it ended
// with (kept after the handle is gone, so a joined or detached run still says why it stopped), and
// fixed values.
AgentStreamStatusSnapshot finished_snapshot(const AgentStreamCore& core) {
  using quorvantis::agent::AgentStreamLiveState;
  const bool cancel_requested = core.controller.cancel_requested();
  const auto live_state = core.run_ended.load() ? AgentStreamLiveState::closed
                          : cancel_requested    ? AgentStreamLiveState::cancelling
                                                : AgentStreamLiveState::active;
  return quorvantis::agent::AgentStreamStatus{core.controller.state()->current_error(), kPythonStreamOptions, 0,
                                              cancel_requested, true, live_state}
      .snapshot();
}

// ---- methods ----

// A record already queued, with no `recv` waiting before this one, is delivered without a round
// trip through the runtime: a reader catching up with a fast run pays for no thread hop.
Ref receive_queued(ModuleState& state, AgentStreamCore& core) {
  auto guard = core.slot->try_lock();
  if (!guard || !**guard || !(**guard)->receiver.is_ready()) return nullptr;
  Ref future = runtime::new_future(state);
  if (!future) return nullptr;
  auto record = (**guard)->receiver.try_recv();
  if (!record) return nullptr;  // the run has ended: the runtime's `recv` reports it
  auto data = stream_event_data(*record);
  auto outcome = data ? std::expected<Ref, PyFutureError>(wrap_stream_event(state, std::move(*data)))
                      : std::unexpected(data.error().to_future_error());
  if (!runtime::complete_now(state, future.get(), std::move(outcome))) return nullptr;
  return future;
}

constexpr auto kRecv = signature("recv");
Ref recv(Call call) {
  ModuleState& state = call.state;
  if (core_of(call.self).detached.load()) return answered_after_detach(state, Ref::borrow(Py_None));
  if (Ref ready = receive_queued(state, core_of(call.self))) return ready;
  if (PyErr_Occurred()) return nullptr;
  return Ref::steal(runtime::spawn_py_future(call.state, receive(core_of(call.self).slot),
                                             [&state](EventData&& data) -> Ref {
                                               if (!data) return Ref::borrow(Py_None);
                                               return wrap_stream_event(state, std::move(data));
                                             }));
}

constexpr auto kCloseReceiver = signature("close_receiver");
Ref close_receiver(Call call) {
  auto guard = core_of(call.self).slot->try_lock();
  if (!guard) return raise(PyExc_RuntimeError, "{}", kStreamBusy);
  if (**guard) (**guard)->close_receiver();
  return Ref::borrow(Py_None);
}

constexpr auto kStatus = signature("status");
Ref status(Call call) {
  AgentStreamCore& core = core_of(call.self);
  base::Json snapshot;
  {
    auto guard = core.slot->try_lock();
    if (!guard) return raise(PyExc_RuntimeError, "{}", kStreamBusy);
    snapshot = base::to_json(**guard ? (**guard)->status().snapshot() : finished_snapshot(core));
  }
  return conversion::json_to_py(snapshot);
}

constexpr auto kJoin = signature("join");
Ref join(Call call) {
  ModuleState& state = call.state;
  if (core_of(call.self).detached.load()) return answered_after_detach(state, std::unexpected(already_completed()));
  return Ref::steal(runtime::spawn_py_future(call.state, join_stream(BoxedStream::of(call.self).core),
                                             [&state](StreamRunResultData&& data) {
                                               return wrap_stream_run_result(state, std::move(data));
                                             }));
}

constexpr auto kResult = signature("result");
Ref result(Call call) {
  ModuleState& state = call.state;
  if (core_of(call.self).detached.load()) return answered_after_detach(state, std::unexpected(already_completed()));
  return Ref::steal(runtime::spawn_py_future(call.state, result_stream(BoxedStream::of(call.self).core),
                                             [&state](std::shared_ptr<const RunResultData>&& data) {
                                               return wrap_run_result(state, std::move(data));
                                             }));
}

constexpr auto kDetach = signature("detach");
Ref detach(Call call) {
  async::Runtime* shared = runtime::shared_runtime();
  if (!shared) return nullptr;
  const auto& core = BoxedStream::of(call.self).core;
  core->detached.store(true);
  (void)async::spawn(shared->executor(), finish_detached(core));
  return Ref::borrow(Py_None);
}

constexpr auto kRecoverableState = signature("recoverable_state");
Ref recoverable_state(Call call) {
  return Ref::steal(runtime::spawn_py_future(call.state, export_live_state(core_of(call.self).controller.state()),
                                             [](context::ResumableState&& state) {
                                               return conversion::serialize_to_py(state);
                                             }));
}

}  // namespace

AgentStreamCore::AgentStreamCore(AgentStreamHandle handle, SharedSession session, quorvantis::agent::LeasePtr lease,
                                 std::optional<quorvantis::agent::durable::AgentRuntimeStreamFinish> runtime)
    : slot(std::make_shared<HandleSlot>()),
      controller(handle.controller()),
      session(std::move(session)),
      lease(std::move(lease)),
      runtime(std::move(runtime)) {
  auto guard = slot->try_lock();
  **guard = std::move(handle);
}

AgentStreamCore::~AgentStreamCore() {
  if (!detached.load()) controller.interrupt();
  if (lease) lease->release();
}

Ref wrap_agent_stream(ModuleState& state, quorvantis::agent::SessionStream stream) {
  SharedSession session = stream.session();
  quorvantis::agent::LeasePtr lease = stream.lease();
  auto core = std::make_shared<AgentStreamCore>(std::move(stream).take(), std::move(session), std::move(lease));
  return BoxedStream::create(state.type(ClassSlot::agent_stream), PyAgentStream{std::move(core)});
}

Ref wrap_runtime_stream(ModuleState& state, AgentStreamHandle handle,
                        quorvantis::agent::durable::AgentRuntimeStreamFinish runtime) {
  auto core = std::make_shared<AgentStreamCore>(std::move(handle), nullptr, nullptr, std::move(runtime));
  return BoxedStream::create(state.type(ClassSlot::agent_stream), PyAgentStream{std::move(core)});
}

Ref create_agent_stream_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.AgentStream", "Live Python stream handle over Quorvantis stream records.");
  builder.holds<PyAgentStream>()
      .method<kRecv, recv>("Receive the next stream record as a StreamEvent, or None once the stream has ended.")
      .method<kCloseReceiver, close_receiver>("Stop receiving: queued records stay receivable, later ones are not queued.")
      .method<kStatus, status>("Return the stream's status as a dict.")
      .method<kJoin, join>("Wait for the run to end and return its StreamRunResult.")
      .method<kResult, result>("Wait for the run to end and return its RunResult.")
      .method<kDetach, detach>("Let the run finish in the background.")
      .method<kRecoverableState, recoverable_state>("Return the run's current recoverable state as a dict.");
  return add_stream_control_methods(builder).build(module, ClassSlot::agent_stream);
}

}  // namespace quorvantis::python::agent
