#include "quorvantis/python/agent/run_result.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

constexpr const char* kSerializationFailed = "serialization failed: {}";
constexpr const char* kRecordFailed = "failed to serialize stream record: {}";

struct PyRunResult {
  std::shared_ptr<const RunResultData> data;
};
struct PyStreamEvent {
  std::shared_ptr<const StreamEventData> data;
};
struct PyStreamRunResult {
  StreamRunResultData data;
};
using BoxedRunResult = Boxed<PyRunResult>;
using BoxedStreamEvent = Boxed<PyStreamEvent>;
using BoxedStreamRunResult = Boxed<PyStreamRunResult>;

Ref flag(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

const RunResultData& run_result_of(const Call& call) { return *BoxedRunResult::of(call.self).data; }

Ref result_output(Call call) { return new_str(run_result_of(call).output); }
Ref result_status(Call call) { return new_str(run_result_of(call).shown.status); }
Ref result_messages(Call call) { return conversion::json_to_py(run_result_of(call).messages); }
Ref result_raw_state(Call call) {
  base::Json raw_state;
  try {
    raw_state = base::to_json(run_result_of(call).state);
  } catch (const std::exception& error) {
    return raise(PyExc_ValueError, kSerializationFailed, error.what());
  }
  return conversion::json_to_py(raw_state);
}
Ref result_is_waiting(Call call) { return flag(run_result_of(call).shown.is_waiting); }
Ref result_needs_approval(Call call) { return flag(run_result_of(call).shown.needs_approval); }
Ref result_pending_approvals(Call call) { return conversion::json_to_py(run_result_of(call).shown.pending_approvals); }
Ref result_pending_deferred(Call call) { return conversion::json_to_py(run_result_of(call).shown.pending_deferred); }
Ref result_structured_output(Call call) {
  const auto& output = run_result_of(call).structured_output;
  return output ? conversion::json_to_py(*output) : Ref::borrow(Py_None);
}

Ref event_kind(Call call) { return new_str(BoxedStreamEvent::of(call.self).data->kind); }
Ref event_raw(Call call) { return conversion::json_to_py(BoxedStreamEvent::of(call.self).data->raw); }

Ref stream_result_result(Call call) {
  return wrap_run_result(call.state, BoxedStreamRunResult::of(call.self).data.result);
}

Ref stream_result_events(Call call) {
  const auto& events = BoxedStreamRunResult::of(call.self).data.events;
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(events.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    Ref event = wrap_stream_event(call.state, events[i]);
    if (!event) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), event.release());
  }
  return list;
}

}  // namespace

std::nullptr_t ResultWriteError::raise() const { return python::raise(type, "{}", message); }

PyFutureError to_future_error(const ResultWriteError& error) {
  std::string_view name = error.type == PyExc_RuntimeError ? "RuntimeError" : "ValueError";
  return PyFutureError(PyFutureError::Kind::quorvantis, fmt::format("{}: {}", name, error.message));
}

std::expected<std::shared_ptr<const RunResultData>, ResultWriteError> run_result_data(
    const quorvantis::runtime::AgentRunResult& result) {
  auto data = std::make_shared<RunResultData>();
  try {
    data->messages = base::to_json(result.message_history);
    data->shown = quorvantis::agent::RunResultProjection::of(result);
  } catch (const std::exception& error) {
    return std::unexpected(ResultWriteError{PyExc_ValueError, fmt::format(kSerializationFailed, error.what())});
  }
  data->output = result.output;
  data->structured_output = result.structured_output;
  data->state = result.state;
  return data;
}

std::expected<std::shared_ptr<const StreamEventData>, ResultWriteError> stream_event_data(
    const stream::AgentStreamRecord& record) {
  auto data = std::make_shared<StreamEventData>();
  data->kind = std::visit([](const auto& event) { return std::string(std::remove_cvref_t<decltype(event)>::kKind); },
                          record.event);
  try {
    data->raw = record.to_raw_json();
  } catch (const std::exception& error) {
    return std::unexpected(ResultWriteError{PyExc_RuntimeError, fmt::format(kRecordFailed, error.what())});
  }
  return data;
}

std::expected<StreamRunResultData, ResultWriteError> stream_run_result_data(
    const quorvantis::agent::AgentStreamResult& result) {
  StreamRunResultData data;
  data.events.reserve(result.records.size());
  for (const stream::AgentStreamRecord& record : result.records) {
    auto event = stream_event_data(record);
    if (!event) return std::unexpected(std::move(event.error()));
    data.events.push_back(std::move(*event));
  }
  auto run_result = run_result_data(result.result);
  if (!run_result) return std::unexpected(std::move(run_result.error()));
  data.result = std::move(*run_result);
  return data;
}

Ref wrap_run_result(ModuleState& state, std::shared_ptr<const RunResultData> data) {
  return BoxedRunResult::create(state.type(ClassSlot::run_result), PyRunResult{std::move(data)});
}

Ref wrap_stream_event(ModuleState& state, std::shared_ptr<const StreamEventData> data) {
  return BoxedStreamEvent::create(state.type(ClassSlot::stream_event), PyStreamEvent{std::move(data)});
}

Ref wrap_stream_run_result(ModuleState& state, StreamRunResultData data) {
  return BoxedStreamRunResult::create(state.type(ClassSlot::stream_run_result), PyStreamRunResult{std::move(data)});
}

Ref create_run_result_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "RunResult"), "Python run result projection.")
      .holds<PyRunResult>()
      .property<result_output>("output", "The run's output text; empty when it stopped to wait.")
      .property<result_status>("status", "The run state's status: 'waiting', 'completed', ….")
      .property<result_messages>("messages", "The message history as a list of dicts.")
      .property<result_raw_state>("raw_state", "The final run state as a dict.")
      .property<result_is_waiting>("is_waiting", "Whether the run waits, or has approvals or deferred calls pending.")
      .property<result_needs_approval>("needs_approval", "Whether approvals or deferred calls are pending.")
      .property<result_pending_approvals>("pending_approvals",
                                          "The tool returns waiting for approval, each with its 'approval_id'.")
      .property<result_pending_deferred>("pending_deferred",
                                         "The tool returns deferred to the host, each with its 'deferred_id'.")
      .property<result_structured_output>("structured_output", "The structured output, or None.")
      .build(module, ClassSlot::run_result);
}

Ref create_stream_run_result_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "StreamRunResult"), "Result of a collected stream run.")
      .holds<PyStreamRunResult>()
      .property<stream_result_events>("events", "The run's stream events, in order.")
      .property<stream_result_result>("result", "The run's RunResult.")
      .build(module, ClassSlot::stream_run_result);
}

Ref create_stream_event_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "StreamEvent"),
                     "Python-friendly stream event with typed kind and raw JSON record.")
      .holds<PyStreamEvent>()
      .property<event_kind>("kind", "The event's kind, as raw['event']['kind'].")
      .property<event_raw>("raw", "The whole stream record as a dict.")
      .build(module, ClassSlot::stream_event);
}

}  // namespace quorvantis::python::agent
