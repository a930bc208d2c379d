#include "quorvantis/python/agent/agent_stream.hpp"

#include <expected>
#include <string>
#include <utility>

#include "quorvantis/agent/run_outcome.hpp"
#include "quorvantis/python/agent/agent_stream_control.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/type_builder.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;
using quorvantis::agent::BoundStream;
using quorvantis::agent::BoundStreamError;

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

using EventData = std::shared_ptr<const StreamEventData>;
using RecvOutcome = std::expected<EventData, PyFutureError>;

// Null at the end.
RecvOutcome event_data(const std::optional<stream::AgentStreamRecord>& record) {
  if (!record) return nullptr;
  auto data = stream_event_data(*record);
  if (!data) return std::unexpected(to_future_error(data.error()));
  return std::move(*data);
}

asio::awaitable<RecvOutcome> receive(asio::awaitable<std::optional<stream::AgentStreamRecord>> next) {
  auto record = co_await std::move(next);
  co_return event_data(record);
}

Ref wrap_event(ModuleState& state, EventData data) {
  if (!data) return Ref::borrow(Py_None);
  return wrap_stream_event(state, std::move(data));
}

asio::awaitable<std::expected<context::ResumableState, PyFutureError>> export_state(
    asio::awaitable<context::ResumableState> exporting) {
  co_return co_await std::move(exporting);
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
  auto data = now ? event_data(*now) : RecvOutcome(nullptr);
  auto outcome = data ? std::expected<Ref, PyFutureError>(wrap_event(state, std::move(*data)))
                      : std::unexpected(std::move(data.error()));
  if (!bridge::complete_now(state, future.get(), std::move(outcome))) return nullptr;
  return future;
}

constexpr auto kRecv = signature("recv");
Ref recv(Call call) {
  ModuleState& state = call.state;
  if (Ref ready = receive_now(state, core_of(call.self))) return ready;
  if (PyErr_Occurred()) return nullptr;
  return Ref::steal(bridge::spawn_py_future(state, receive(core_of(call.self).recv()),
                                             [&state](EventData&& data) { return wrap_event(state, std::move(data)); }));
}

constexpr auto kCloseReceiver = signature("close_receiver");
Ref close_receiver(Call call) {
  if (auto closed = core_of(call.self).close_receiver(); !closed) return raise_refusal(closed.error());
  return Ref::borrow(Py_None);
}

constexpr auto kStatus = signature("status");
Ref status(Call call) {
  auto snapshot = core_of(call.self).status();
  if (!snapshot) return raise_refusal(snapshot.error());
  return conversion::json_to_py(base::to_json(*snapshot));
}

// The result objects are written as JSON on the runtime (`write`), so delivering them only wraps them.
template <typename Write, typename Wrap>
Ref finish_into(Call call, Write write, Wrap wrap) {
  const auto& core = BoxedStream::of(call.self).core;
  if (auto refused = core->finish_refusal()) return answered_now(call.state, std::unexpected(to_future_error(*refused)));
  return Ref::steal(bridge::spawn_py_future(
      call.state, [core]() mutable { return BoundStream::finish(std::move(core)); }, std::move(write), std::move(wrap)));
}

constexpr auto kJoin = signature("join");
Ref join(Call call) {
  ModuleState& state = call.state;
  return finish_into(
      call,
      [](quorvantis::agent::AgentLiveStreamResult&& finished) {
        return stream_run_result_data(quorvantis::agent::into_stream_result(std::move(finished)));
      },
      [&state](StreamRunResultData&& data) { return wrap_stream_run_result(state, std::move(data)); });
}

constexpr auto kResult = signature("result");
Ref result(Call call) {
  ModuleState& state = call.state;
  return finish_into(
      call,
      [](quorvantis::agent::AgentLiveStreamResult&& finished) {
        return run_result_data(finished.stream_result.result);
      },
      [&state](std::shared_ptr<const RunResultData>&& data) { return wrap_run_result(state, std::move(data)); });
}

constexpr auto kDetach = signature("detach");
Ref detach(Call call) {
  async::Runtime* shared = bridge::shared_runtime();
  if (!shared) return nullptr;
  BoundStream::detach(BoxedStream::of(call.self).core, shared->executor());
  return Ref::borrow(Py_None);
}

constexpr auto kRecoverableState = signature("recoverable_state");
Ref recoverable_state(Call call) {
  return Ref::steal(bridge::spawn_py_future(call.state, export_state(core_of(call.self).recoverable_state()),
                                             [](context::ResumableState&& state) {
                                               return conversion::serialize_to_py(state);
                                             }));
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
      .method<kJoin, join>("Wait for the run to end and return its StreamRunResult.")
      .method<kResult, result>("Wait for the run to end and return its RunResult.")
      .method<kDetach, detach>("Let the run finish in the background.")
      .method<kRecoverableState, recoverable_state>("Return the run's current recoverable state as a dict.");
  return add_stream_control_methods(builder).build(module, ClassSlot::agent_stream);
}

}  // namespace quorvantis::python::agent
