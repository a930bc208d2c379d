#include "quorvantis/python/agent/run.hpp"

#include <string>
#include <utility>

#include "quorvantis/agent/session/runs.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

// The result and its history as written at the first read of `messages`, kept for later reads,
// which then only build Python values (its large tool results left out as shared values, each of
// which crosses into Python once). Read and filled under the interpreter lock.
struct WrittenMessages {
  base::Json tree;
  conversion::SharedValues shared;
};
struct RunResultValue {
  std::shared_ptr<const RunResultData> data;
  mutable std::unique_ptr<const WrittenMessages> messages;
};
using BoxedRunResult = Boxed<RunResultValue>;
using BoxedStreamEvent = Boxed<std::shared_ptr<const StreamEventData>>;
using BoxedStreamRunResult = Boxed<StreamRunResultData>;

Ref flag(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

const RunResultData& run_result_of(const Call& call) { return *BoxedRunResult::of(call.self).data; }

Ref result_output(Call call) { return new_str(run_result_of(call).output); }
Ref result_status(Call call) { return new_str(run_result_of(call).shown.status); }
Ref result_messages(Call call) {
  const RunResultValue& result = BoxedRunResult::of(call.self);
  if (!result.messages) {
    auto written = std::make_unique<WrittenMessages>();
    try {
      conversion::SharedValues::Keeping keeping(written->shared);
      written->tree = base::to_json(result.data->message_history);
    } catch (const std::exception& error) {
      // Not kept: the next read tries again.
      return raise_write_error(ResultWriteError(ResultWriteError::Kind::result, error.what()));
    }
    result.messages = std::move(written);
  }
  return conversion::json_to_py(result.messages->tree, result.messages->shared);
}
Ref result_raw_state(Call call) {
  auto raw_state = run_result_of(call).raw_state();
  if (!raw_state) return raise_write_error(raw_state.error());
  return conversion::json_to_py(*raw_state);
}
Ref result_is_waiting(Call call) { return flag(run_result_of(call).shown.is_waiting); }
Ref result_needs_approval(Call call) { return flag(run_result_of(call).shown.needs_approval); }
Ref result_pending_approvals(Call call) { return conversion::json_to_py(run_result_of(call).shown.pending_approvals); }
Ref result_pending_deferred(Call call) { return conversion::json_to_py(run_result_of(call).shown.pending_deferred); }
Ref result_structured_output(Call call) { return conversion::serialize_to_py(run_result_of(call).structured_output); }

Ref event_kind(Call call) { return new_str(BoxedStreamEvent::of(call.self)->kind); }
Ref event_raw(Call call) { return conversion::json_to_py(BoxedStreamEvent::of(call.self)->raw); }

Ref stream_result_result(Call call) { return wrap_written(call.state, BoxedStreamRunResult::of(call.self).result); }

Ref stream_result_events(Call call) {
  return new_list(BoxedStreamRunResult::of(call.self).events,
                  [&](const std::shared_ptr<const StreamEventData>& event) { return wrap_written(call.state, event); });
}

}  // namespace

std::nullptr_t raise_write_error(const ResultWriteError& error) {
  // The engine names the built-in class (as the awaitable's message names it too); it is only looked up here.
  Ref builtins = Ref::check(PyImport_ImportModule("builtins"));
  if (!builtins) return nullptr;
  const std::string name(error.exception_name());
  Ref type = Ref::check(PyObject_GetAttrString(builtins.get(), name.c_str()));
  if (!type) return nullptr;
  return raise(type.get(), "{}", error.display());
}

Ref agent_run(Call call, std::string prompt) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  return spawn_run_result(call.state, quorvantis::agent::run_agent(record.agent, record.session_settings(),
                                                                   std::move(prompt)));
}

Ref wrap_written(ModuleState& state, std::shared_ptr<const RunResultData> data) {
  return BoxedRunResult::create(state.type(ClassSlot::run_result), RunResultValue{std::move(data), nullptr});
}

Ref wrap_written(ModuleState& state, std::shared_ptr<const StreamEventData> data) {
  if (!data) return Ref::borrow(Py_None);
  return BoxedStreamEvent::create(state.type(ClassSlot::stream_event), std::move(data));
}

Ref wrap_written(ModuleState& state, StreamRunResultData data) {
  return BoxedStreamRunResult::create(state.type(ClassSlot::stream_run_result), std::move(data));
}

// The stub's types of the JSON-valued properties.
constexpr const char* kJsonObjectType = "dict[str, Any]";
constexpr const char* kJsonObjectListType = "list[dict[str, Any]]";

Ref create_run_result_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "RunResult"), "Python run result projection.")
      .holds<RunResultValue>()
      .property<result_output>("output", "The run's output text; empty when it stopped to wait.", "str")
      .property<result_status>("status", "The run state's status: 'waiting', 'completed', ….", "str")
      .property<result_messages>("messages", "The message history as a list of dicts.", kJsonObjectListType)
      .property<result_raw_state>("raw_state", "The final run state as a dict.", kJsonObjectType)
      .property<result_is_waiting>("is_waiting", "Whether the run waits, or has approvals or deferred calls pending.",
                                   "bool")
      .property<result_needs_approval>("needs_approval", "Whether approvals or deferred calls are pending.", "bool")
      .property<result_pending_approvals>("pending_approvals",
                                          "The tool returns waiting for approval, each with its 'approval_id'.",
                                          kJsonObjectListType)
      .property<result_pending_deferred>("pending_deferred",
                                         "The tool returns deferred to the host, each with its 'deferred_id'.",
                                         kJsonObjectListType)
      .property<result_structured_output>("structured_output", "The structured output, or None.")
      .build(module, ClassSlot::run_result);
}

Ref create_stream_run_result_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "StreamRunResult"), "Result of a collected stream run.")
      .holds<StreamRunResultData>()
      .property<stream_result_events>("events", "The run's stream events, in order.", "list[StreamEvent]")
      .property<stream_result_result>("result", "The run's RunResult.", "RunResult")
      .build(module, ClassSlot::stream_run_result);
}

Ref create_stream_event_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "StreamEvent"),
                     "Python-friendly stream event with typed kind and raw JSON record.")
      .holds<std::shared_ptr<const StreamEventData>>()
      .property<event_kind>("kind", "The event's kind, as raw['event']['kind'].", "str")
      .property<event_raw>("raw", "The whole stream record as a dict.", kJsonObjectType)
      .build(module, ClassSlot::stream_event);
}

}  // namespace quorvantis::python::agent
