#include "quorvantis/python/stream/display.hpp"

#include <string>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/type_builder.hpp"
#include "quorvantis/stream/adapters/agui.hpp"
#include "quorvantis/stream/display/projector.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::python {

namespace {

constexpr auto kProjectStreamRecords =
    signature("project_stream_records_to_display", arg<Ref>("records"), arg<std::string>("session_id"),
              arg<std::string>("run_id"))
        .noting_failures();
constexpr auto kDisplayToAgui = signature("display_to_agui", arg<Ref>("message"));
constexpr auto kDisplayToAguiJsonl = signature("display_to_agui_jsonl", arg<Ref>("messages"));

// Reads a Python value as the record `T`, raising ValueError "invalid {label}: {reason}".
template <class T>
std::optional<T> read_display_record(ModuleState& state, PyObject* value, const char* label) {
  auto json = conversion::py_to_json(state, value);
  if (!json) return std::nullopt;
  return conversion::decode_record<T>(*json, label);
}

Ref project_stream_records_to_display(Call call, Ref records, std::string session_id, std::string run_id) {
  auto stream_records = read_display_record<std::vector<stream::AgentStreamRecord>>(call.state, records.get(), "stream records");
  if (!stream_records) return nullptr;
  const stream::DisplayProjectionContext context{.session_id = std::move(session_id), .run_id = std::move(run_id)};
  const auto messages = stream::DefaultDisplayMessageProjector().project_records(context, *stream_records);
  auto json = base::try_to_json(messages);
  if (!json) return raise(PyExc_RuntimeError, "failed to serialize display messages: {}", json.error());
  return conversion::json_to_py(*json);
}

Ref display_to_agui(Call call, Ref message) {
  auto display = read_display_record<stream::DisplayMessage>(call.state, message.get(), "display message");
  if (!display) return nullptr;
  auto json = base::try_to_json(stream::adapters::display_to_agui_event(*display));
  if (!json) return raise(PyExc_RuntimeError, "failed to serialize AGUI event: {}", json.error());
  return conversion::json_to_py(*json);
}

Ref display_to_agui_jsonl(Call call, Ref messages) {
  auto display = read_display_record<std::vector<stream::DisplayMessage>>(call.state, messages.get(), "display messages");
  if (!display) return nullptr;
  auto lines = stream::adapters::display_to_agui_jsonl(*display);
  if (!lines) return raise(PyExc_RuntimeError, "failed to serialize AGUI JSONL: {}", lines.error());
  return new_str(*lines);
}

}  // namespace

Ref create_project_stream_records_to_display(PyObject* module) {
  return make_function(function<kProjectStreamRecords, project_stream_records_to_display>(
                           "Project canonical raw stream records into canonical display messages."),
                       module);
}

Ref create_display_to_agui(PyObject* module) {
  return make_function(
      function<kDisplayToAgui, display_to_agui>("Convert one canonical display message into an AGUI event."), module);
}

Ref create_display_to_agui_jsonl(PyObject* module) {
  return make_function(
      function<kDisplayToAguiJsonl, display_to_agui_jsonl>("Convert canonical display messages into AGUI JSONL."),
      module);
}

}  // namespace quorvantis::python
