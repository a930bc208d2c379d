#include "quorvantis/python/tools/tool_result.hpp"

#include <array>
#include <utility>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

using tools::ToolError;

// The native result itself: reading it back and handing it to a run are plain copies.
using BoxedToolResult = Boxed<tools::ToolResult>;

constexpr const char* kExceptionTypeKey = "python_exception_type";
constexpr const char* kExceptionTextKey = "python_exception";
constexpr const char* kTracebackKey = "python_traceback";
constexpr const char* kReasonKey = "reason";

// The control classes of the errors module, in the order they are tested.
enum class ToolSignal { invalid_arguments, model_retry, feedback, user_error, approval_required, call_deferred,
                        cancelled, timeout };
constexpr std::array<std::pair<const char*, ToolSignal>, 8> kToolSignals = {{
    {"InvalidArguments", ToolSignal::invalid_arguments},
    {"ModelRetry", ToolSignal::model_retry},
    {"Feedback", ToolSignal::feedback},
    {"UserError", ToolSignal::user_error},
    {"ApprovalRequired", ToolSignal::approval_required},
    {"CallDeferred", ToolSignal::call_deferred},
    {"Cancelled", ToolSignal::cancelled},
    {"Timeout", ToolSignal::timeout},
}};

// --- the class

// None leaves the field unset; false with an exception set.
bool optional_json(ModuleState& state, PyObject* object, std::optional<base::Json>& out) {
  if (object == Py_None) return true;
  out = conversion::py_to_json(state, object);
  return out.has_value();
}

constexpr auto kToolResult =
    signature("ToolResult", arg<Ref>("content"), arg<Ref>("metadata", none), arg<Ref>("app_value", none),
              arg<Ref>("model_content", none), arg<Ref>("user_content", none), arg<Ref>("private_metadata", none));

Ref tool_result_new(Call call, Ref content, Ref metadata, Ref app_value, Ref model_content, Ref user_content,
                    Ref private_metadata) {
  auto content_json = conversion::py_to_shared_json(call.state, content.get());
  if (!content_json) return nullptr;
  tools::ToolResult result(std::move(*content_json));
  auto metadata_json = conversion::optional_py_to_metadata(call.state, metadata.get());
  if (!metadata_json) return nullptr;
  result.metadata = std::move(metadata_json->get_ref<base::JsonObject&>());
  if (!optional_json(call.state, app_value.get(), result.app_value) ||
      !optional_json(call.state, model_content.get(), result.model_content) ||
      !optional_json(call.state, user_content.get(), result.user_content)) {
    return nullptr;
  }
  auto private_json = conversion::optional_py_to_metadata(call.state, private_metadata.get());
  if (!private_json) return nullptr;
  result.private_metadata = std::move(private_json->get_ref<base::JsonObject&>());
  return BoxedToolResult::create(reinterpret_cast<PyTypeObject*>(call.self), std::move(result));
}

const tools::ToolResult& result_of(const Call& call) { return BoxedToolResult::of(call.self); }

Ref optional_to_py(const std::optional<base::Json>& value) {
  return value ? conversion::json_to_py(*value) : Ref::borrow(Py_None);
}

Ref result_content(Call call) { return conversion::shared_json_to_py(result_of(call).value); }
Ref result_metadata(Call call) { return conversion::json_to_py(base::Json(result_of(call).metadata)); }
Ref result_app_value(Call call) { return optional_to_py(result_of(call).app_value); }
Ref result_model_content(Call call) { return optional_to_py(result_of(call).model_content); }
Ref result_user_content(Call call) { return optional_to_py(result_of(call).user_content); }
Ref result_private_metadata(Call call) { return conversion::json_to_py(base::Json(result_of(call).private_metadata)); }

// --- exception mapping (every Python error met here is discarded)

// `traceback.format_exception(type, value, traceback)` joined, or nothing.
std::optional<std::string> formatted_traceback(PyObject* exception) {
  Ref module = Ref::check(PyImport_ImportModule("traceback"));
  Ref format = module ? Ref::check(PyObject_GetAttrString(module.get(), "format_exception")) : Ref();
  if (!format) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref traceback = Ref::check(PyException_GetTraceback(exception));
  PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception,
                      traceback ? traceback.get() : Py_None};
  Ref lines = Ref::check(PyObject_Vectorcall(format.get(), args, 3, nullptr));
  if (!lines || !PyList_Check(lines.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string joined;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
    std::string_view line;
    if (!utf8_view(PyList_GET_ITEM(lines.get(), i), line)) {
      PyErr_Clear();
      return std::nullopt;
    }
    joined += line;
  }
  return joined;
}

// The first control class of the errors module the exception is an instance of.
std::optional<ToolSignal> tool_signal_of(PyObject* exception) {
  std::array<const char*, kToolSignals.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kToolSignals[i].first;
  auto index = errors_class_of(exception, names);
  if (!index) return std::nullopt;
  return kToolSignals[*index].second;
}

ToolError signalled_error(ModuleState& state, ToolSignal signal, const std::string& tool_name,
                          std::optional<std::uint64_t> timeout_ms, PyObject* exception, std::string text) {
  switch (signal) {
    case ToolSignal::invalid_arguments: return ToolError::invalid_arguments(tool_name, std::move(text));
    case ToolSignal::model_retry: return ToolError::model_retry(tool_name, std::move(text));
    case ToolSignal::feedback: return ToolError::feedback(tool_name, std::move(text));
    case ToolSignal::user_error: return ToolError::user_error(tool_name, std::move(text));
    case ToolSignal::approval_required: return ToolError::approval_required(exception_metadata(state, exception), tool_name);
    case ToolSignal::call_deferred: return ToolError::call_deferred(exception_metadata(state, exception), tool_name);
    case ToolSignal::cancelled: return ToolError::cancelled(tool_name, std::move(text));
    case ToolSignal::timeout: return ToolError::timeout(timeout_ms.value_or(0), tool_name);
  }
  return ToolError::execution(tool_name, std::move(text));
}

// Standard exceptions recognised by name when no control class matched.
ToolError error_by_type_name(std::string_view type_name, const std::string& tool_name,
                             std::optional<std::uint64_t> timeout_ms, std::string text) {
  if (type_name == "TimeoutError") return ToolError::timeout(timeout_ms.value_or(0), tool_name);
  if (type_name == "CancelledError") return ToolError::cancelled(tool_name, std::move(text));
  if (type_name == "ValidationError") return ToolError::invalid_arguments(tool_name, std::move(text));
  return ToolError::execution(tool_name, std::move(text));
}

}  // namespace

tools::ToolOutcome tool_outcome_from_py(ModuleState& state, const std::string& tool_name, PyObject* object) {
  if (Py_IS_TYPE(object, state.type(ClassSlot::tool_result))) return BoxedToolResult::of(object);
  auto json = conversion::py_to_shared_json(state, object);
  if (json) return tools::ToolResult(std::move(*json));
  Ref error = fetch_exception();
  return std::unexpected(ToolError::execution(tool_name, describe_exception(error.get())));
}

base::Json exception_metadata(ModuleState& state, PyObject* exception) {
  base::Json metadata = base::Json::object();
  Ref attribute = Ref::check(PyObject_GetAttrString(exception, "metadata"));
  // The package's control classes carry None when no metadata was given: that is no metadata.
  if (attribute && attribute.get() != Py_None) {
    auto converted = conversion::py_to_json(state, attribute.get());
    if (converted) metadata = std::move(*converted);
  }
  PyErr_Clear();
  if (!metadata.is_object()) return metadata;
  Ref reason = Ref::check(PyObject_GetAttrString(exception, kReasonKey));
  std::string_view text;
  if (reason && PyUnicode_Check(reason.get()) && utf8_view(reason.get(), text)) metadata[kReasonKey] = std::string(text);
  PyErr_Clear();
  return metadata;
}

ToolError py_error_to_tool_error(ModuleState& state, const std::string& tool_name,
                                 std::optional<std::uint64_t> timeout_ms, PyObject* exception) {
  std::string type_name = exception_type_name(exception);
  std::string text = describe_exception(exception);
  base::JsonObject private_metadata;
  private_metadata[kExceptionTypeKey] = type_name;
  private_metadata[kExceptionTextKey] = text;
  if (auto traceback = formatted_traceback(exception)) private_metadata[kTracebackKey] = std::move(*traceback);
  auto signal = tool_signal_of(exception);
  ToolError error = signal ? signalled_error(state, *signal, tool_name, timeout_ms, exception, std::move(text))
                           : error_by_type_name(type_name, tool_name, timeout_ms, std::move(text));
  return ToolError::with_private_metadata(std::move(error), std::move(private_metadata));
}

Ref create_tool_result_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "ToolResult"), "Python-visible Quorvantis tool result.")
      .holds<tools::ToolResult>()
      .constructor<kToolResult, tool_result_new>()
      .property<result_content>("content", "The tool's return value.")
      .property<result_metadata>("metadata", "The result's metadata.")
      .property<result_app_value>("app_value", "The value handed to the host application, or None.")
      .property<result_model_content>("model_content", "The content returned to the model, or None.")
      .property<result_user_content>("user_content", "The content shown to the user only, or None.")
      .property<result_private_metadata>("private_metadata", "The metadata kept from the model.")
      .build(module, ClassSlot::tool_result);
}

}  // namespace quorvantis::python
