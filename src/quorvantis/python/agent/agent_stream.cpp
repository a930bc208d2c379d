#include "quorvantis/python/agent/agent_stream.hpp"

#include <expected>
#include <string>
#include <utility>

#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

using quorvantis::agent::BoundStream;

using BoxedStream = Boxed<PyAgentStream>;

BoundStream& core_of(PyObject* self) { return *BoxedStream::of(self).core; }

Ref raise_refusal(quorvantis::agent::BoundStreamRefusal refusal) {
  return raise(PyExc_RuntimeError, "{}", quorvantis::agent::refusal_text(refusal));
}

// An outcome the stream gave at the call: the future is completed without a round trip.
Ref answered_now(ModuleState& state, std::expected<Ref, PyFutureError> outcome) {
  Ref future = bridge::new_future(state);
  if (!future || !bridge::complete_now(state, future.get(), std::move(outcome))) return nullptr;
  return future;
}

// ---- methods ----

// A record already queued, with no `recv` waiting before this one, is delivered without a round
// trip through the runtime: a reader catching up with a fast run pays for no thread hop. The future
// is made before the record is taken, so a failure to make it loses no record.
Ref receive_now(ModuleState& state, BoundStream& core) {
  if (!core.answers_now()) return nullptr;
  Ref future = bridge::new_future(state);
  if (!future) return nullptr;
  auto now = core.try_recv();
  if (!now && now.error() == quorvantis::agent::RecvNow::must_wait) return nullptr;  // another receive came first
  auto data = quorvantis::agent::stream_event_data(now ? std::optional(std::move(*now)) : std::nullopt);
  auto outcome = data ? std::expected<Ref, PyFutureError>(wrap_written(state, std::move(*data)))
                      : std::unexpected(to_future_error(data.error()));
  if (!bridge::complete_now(state, future.get(), std::move(outcome))) return nullptr;
  return future;
}

constexpr auto kRecv = signature("recv").returns("asyncio.Future[StreamEvent | None]");
Ref recv(Call call) {
  ModuleState& state = call.state;
  if (Ref ready = receive_now(state, core_of(call.self))) return ready;
  if (PyErr_Occurred()) return nullptr;
  return spawn_written(state, core_of(call.self).recv(),
                       [](const auto& record) { return quorvantis::agent::stream_event_data(record); });
}

constexpr auto kCloseReceiver = signature("close_receiver").returns("None");
Ref close_receiver(Call call) {
  if (auto closed = core_of(call.self).close_receiver(); !closed) return raise_refusal(closed.error());
  return Ref::borrow(Py_None);
}

constexpr auto kStatus = signature("status").returns("dict[str, Any]");
Ref status(Call call) {
  auto snapshot = core_of(call.self).status();
  if (!snapshot) return raise_refusal(snapshot.error());
  return conversion::serialize_to_py(*snapshot);
}

// A finish the stream refuses now is answered without a round trip. `join` resolves to the
// StreamRunResult, `result` to its RunResult.
template <bool WithRecords>
Ref finish(Call call) {
  const auto& core = BoxedStream::of(call.self).core;
  if (auto refused = core->finish_refusal()) return answered_now(call.state, std::unexpected(to_future_error(*refused)));
  auto finishing = [core]() mutable { return BoundStream::finish(std::move(core)); };
  if constexpr (WithRecords) return spawn_stream_run_result(call.state, std::move(finishing));
  return spawn_run_result(call.state, std::move(finishing));
}

constexpr auto kJoin = signature("join").returns("asyncio.Future[StreamRunResult]");
constexpr auto kResult = signature("result").returns("asyncio.Future[RunResult]");

constexpr auto kDetach = signature("detach").returns("None");
Ref detach(Call call) {
  async::Runtime* shared = bridge::shared_runtime();
  if (!shared) return nullptr;
  BoundStream::detach(BoxedStream::of(call.self).core, shared->executor());
  return Ref::borrow(Py_None);
}

constexpr auto kRecoverableState = signature("recoverable_state").returns("asyncio.Future[dict[str, Any]]");
Ref recoverable_state(Call call) {
  return Ref::steal(bridge::spawn_py_future(call.state, core_of(call.self).recoverable_state(),
                                             conversion::serialized));
}

Ref wrap(ModuleState& state, std::shared_ptr<BoundStream> core) {
  return BoxedStream::create(state.type(ClassSlot::agent_stream), PyAgentStream{std::move(core)});
}

}  // namespace

Ref wrap_agent_stream(ModuleState& state, quorvantis::agent::SessionStream stream) {
  return wrap(state, BoundStream::of_session(std::move(stream)));
}

Ref wrap_runtime_stream(ModuleState& state, quorvantis::agent::AgentStreamHandle handle,
                        quorvantis::agent::durable::AgentRuntimeStreamFinish runtime) {
  return wrap(state, BoundStream::of_runtime(std::move(handle), std::move(runtime)));
}

Ref create_agent_stream_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.AgentStream", "Live Python stream handle over Quorvantis stream records.");
  builder.holds<PyAgentStream>()
      .method<kRecv, recv>("Receive the next stream record as a StreamEvent, or None once the stream has ended.")
      .method<kCloseReceiver, close_receiver>("Stop receiving: queued records stay receivable, later ones are not queued.")
      .method<kStatus, status>("Return the stream's status as a dict.")
      .method<kJoin, finish<true>>("Wait for the run to end and return its StreamRunResult.")
      .method<kResult, finish<false>>("Wait for the run to end and return its RunResult.")
      .method<kDetach, detach>("Let the run finish in the background.")
      .method<kRecoverableState, recoverable_state>("Return the run's current recoverable state as a dict.");
  return add_stream_control_methods(builder).build(module, ClassSlot::agent_stream);
}

}  // namespace quorvantis::python::agent
