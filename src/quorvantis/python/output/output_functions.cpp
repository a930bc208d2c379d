#include "quorvantis/python/output/output_functions.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

namespace asio = boost::asio;
using quorvantis::runtime::OutputResult;
using quorvantis::runtime::OutputValidationError;
using quorvantis::runtime::OutputValue;

constexpr const char* kEmptyOutputFunctionName = "output function name must not be empty";
constexpr const char* kOutputParametersNotObject = "output function parameters_schema must be a JSON object";
constexpr const char* kValidatorVerdict = "output validator must return None or True";

// --- OutputContext

using BoxedOutputContext = Boxed<context::AgentRunState>;

const context::AgentRunState& run_state_of(const Call& call) { return BoxedOutputContext::of(call.self); }

Ref output_context_run_id(Call call) { return new_str(run_state_of(call).run_id.str()); }
Ref output_context_conversation_id(Call call) { return new_str(run_state_of(call).conversation_id.str()); }
Ref output_context_run_step(Call call) { return Ref::check(PyLong_FromUnsignedLongLong(run_state_of(call).run_step)); }
Ref output_context_status(Call call) { return conversion::serialize_to_py(run_state_of(call).status); }
Ref output_context_metadata(Call call) { return conversion::json_to_py(base::Json(run_state_of(call).metadata)); }

constexpr auto kRawState = signature("raw_state");

Ref output_context_raw_state(Call call) { return conversion::serialize_to_py(run_state_of(call)); }

// --- OutputValue

using BoxedOutputValue = Boxed<OutputValue>;

constexpr auto kOutputValueJson = signature("json", arg<Ref>("value"));

Ref output_value_json(Call call, Ref value) {
  auto json = conversion::py_to_json(call.state, value.get());
  if (!json) return nullptr;
  return BoxedOutputValue::create(call.state.type(ClassSlot::output_value), OutputValue::json(std::move(*json)));
}

constexpr auto kOutputValueText = signature("text", arg<std::string>("value"));

Ref output_value_text(Call call, std::string value) {
  return BoxedOutputValue::create(call.state.type(ClassSlot::output_value), OutputValue::text(std::move(value)));
}

constexpr auto kToPython = signature("to_python");

Ref output_value_to_python(Call call) { return output_value_to_py(BoxedOutputValue::of(call.self)); }

// What an output function's coroutine returned as the output; the lock must be held.
OutputResult<OutputValue> output_from_py(ModuleState& state, PyObject* object) {
  if (Py_IS_TYPE(object, state.type(ClassSlot::output_value))) return BoxedOutputValue::of(object);
  if (PyUnicode_Check(object)) {
    std::string_view text;
    if (utf8_view(object, text)) return OutputValue::text(std::string(text));
  } else if (auto json = conversion::py_to_json(state, object)) {
    return OutputValue::json(std::move(*json));
  }
  return std::unexpected(OutputValidationError::failed(describe_exception(fetch_exception().get())));
}

// Calls `callback(OutputContext(run_state), second)`, where `second` is built under the lock; its
// coroutine runs on the callback's loop. The outcome's exception is already mapped.
template <class Second>
asio::awaitable<std::expected<GilSafeRef, OutputValidationError>> call_output_callback(
    const callbacks::HeldCallback& callback, context::AgentRunState run_state, Second second) {
  ModuleState& state = callback.state();
  auto arguments = [&state, run_state = std::move(run_state), second = std::move(second)]() mutable -> Ref {
    Ref context_object = wrap_output_context(state, std::move(run_state));
    Ref second_object = context_object ? second() : Ref();
    if (!second_object) return nullptr;
    return Ref::check(PyTuple_Pack(2, context_object.get(), second_object.get()));
  };
  auto calling = callback.call(std::move(arguments), callbacks::Schedule::always);
  auto outcome = co_await std::move(calling);
  if (outcome) co_return std::move(*outcome);
  RuntimeGil gil;
  callbacks::require(gil);
  co_return std::unexpected(py_error_to_output_validation_error(outcome.error().exception.get()));
}

// What an output function and an output validator hold: their callback and its loop.
class PythonOutputCallback {
 public:
  explicit PythonOutputCallback(callbacks::HeldCallback callback) : callback_(std::move(callback)) {}

  int traverse(visitproc visit, void* arg) const { return callback_.traverse(visit, arg); }
  void clear() const { callback_.clear(); }

 protected:
  callbacks::HeldCallback callback_;
};

// --- OutputFunction

class PythonOutputFunction final : public quorvantis::runtime::OutputFunction, public PythonOutputCallback {
 public:
  PythonOutputFunction(quorvantis::runtime::OutputFunctionDefinition definition, callbacks::HeldCallback callback)
      : PythonOutputCallback(std::move(callback)), definition_(std::move(definition)) {}

  quorvantis::runtime::OutputFunctionDefinition definition() const override { return definition_; }

  // `callback(context, arguments)` must return a coroutine; what it returns is the output.
  asio::awaitable<OutputResult<OutputValue>> call(quorvantis::runtime::OutputFunctionContext context,
                                                  base::Json arguments) const override {
    // Named: GCC 12 destroys a temporary inside a co_await expression twice.
    auto convert_arguments = [arguments = std::move(arguments)] { return conversion::json_to_py(arguments); };
    auto calling = call_output_callback(callback_, std::move(context.run_state), std::move(convert_arguments));
    auto returned = co_await std::move(calling);
    if (!returned) co_return base::forward_error(std::move(returned));
    RuntimeGil gil;
    callbacks::require(gil);
    auto output = output_from_py(callback_.state(), returned->get());
    returned->reset();
    co_return output;
  }

 private:
  quorvantis::runtime::OutputFunctionDefinition definition_;
};

// --- OutputValidator

class PythonOutputValidator final : public quorvantis::runtime::OutputValidator, public PythonOutputCallback {
 public:
  using PythonOutputCallback::PythonOutputCallback;

  // `callback(context, value)` must return a coroutine answering None or True to accept.
  asio::awaitable<OutputResult<void>> validate(const context::AgentRunState& run_state,
                                               const OutputValue& value) const override {
    auto convert_value = [value] { return output_value_to_py(value); };
    auto validating = call_output_callback(callback_, run_state, std::move(convert_value));
    auto verdict = co_await std::move(validating);
    if (!verdict) co_return base::forward_error(std::move(verdict));
    // Comparing identities needs no lock.
    if (verdict->get() == Py_None || verdict->get() == Py_True) co_return OutputResult<void>{};
    co_return std::unexpected(OutputValidationError::failed(kValidatorVerdict));
  }
};

// The Python face of a shared callback holder: it reports the callback and loop only while it is
// their holder's sole owner.
template <class Native>
struct PySharedOutputCallback {
  std::shared_ptr<const Native> native;

  int traverse(visitproc visit, void* arg) const { return visit_sole_owned(native, visit, arg); }
  void clear() {
    if (native && native.use_count() == 1) native->clear();
  }
};
using BoxedOutputFunction = Boxed<PySharedOutputCallback<PythonOutputFunction>>;
using BoxedOutputValidator = Boxed<PySharedOutputCallback<PythonOutputValidator>>;

constexpr auto kOutputFunction =
    signature("OutputFunction", arg<std::string>("name"), arg<Ref>("parameters_schema"), arg<Ref>("callback"),
              arg<Ref>("event_loop"), arg<std::optional<std::string>>("description", none));

Ref output_function_new(Call call, std::string name, Ref parameters_schema, Ref callback, Ref event_loop,
                        std::optional<std::string> description) {
  if (base::trim_white_space(name).empty()) return raise(PyExc_ValueError, "{}", kEmptyOutputFunctionName);
  auto parameters = conversion::py_to_json(call.state, parameters_schema.get());
  if (!parameters) return nullptr;
  if (!parameters->is_object()) return raise(PyExc_ValueError, "{}", kOutputParametersNotObject);
  quorvantis::runtime::OutputFunctionDefinition definition{std::move(name), std::move(description),
                                                           std::move(*parameters)};
  auto function = std::make_shared<const PythonOutputFunction>(
      std::move(definition),
      callbacks::HeldCallback(ModuleRef(call.state), GilSafeRef(std::move(callback)), GilSafeRef(std::move(event_loop))));
  return BoxedOutputFunction::create(reinterpret_cast<PyTypeObject*>(call.self),
                                     PySharedOutputCallback<PythonOutputFunction>{std::move(function)});
}

constexpr auto kOutputDefinitionJson = signature("definition_json");

Ref output_function_definition_json(Call call) {
  return conversion::serialize_to_py(BoxedOutputFunction::of(call.self).native->definition());
}

constexpr auto kOutputValidator = signature("OutputValidator", arg<Ref>("callback"), arg<Ref>("event_loop"));

Ref output_validator_new(Call call, Ref callback, Ref event_loop) {
  auto validator = std::make_shared<const PythonOutputValidator>(
      callbacks::HeldCallback(ModuleRef(call.state), GilSafeRef(std::move(callback)), GilSafeRef(std::move(event_loop))));
  return BoxedOutputValidator::create(reinterpret_cast<PyTypeObject*>(call.self),
                                      PySharedOutputCallback<PythonOutputValidator>{std::move(validator)});
}

}  // namespace

Ref wrap_output_context(ModuleState& state, context::AgentRunState run_state) {
  return BoxedOutputContext::create(state.type(ClassSlot::output_context), std::move(run_state));
}

Ref output_value_to_py(const OutputValue& value) {
  if (const std::string* text = value.text_value()) return new_str(*text);
  if (const base::Json* json = value.json_value()) return conversion::json_to_py(*json);
  return conversion::serialize_to_py(*value.media_value());
}

OutputValidationError py_error_to_output_validation_error(PyObject* exception) {
  static constexpr std::array<const char*, 3> kOutputSignals = {"OutputRetry", "ModelRetry", "OutputValidationFailed"};
  std::string display = describe_exception(exception);
  if (auto signal = errors_class_of(exception, kOutputSignals)) {
    return *signal == 2 ? OutputValidationError::failed(std::move(display))
                        : OutputValidationError::retry(std::move(display));
  }
  std::string type = exception_type_name(exception);
  if (type == "ValidationError") return OutputValidationError::retry(std::move(display));
  if (type == "CancelledError") return OutputValidationError::failed(std::move(display));
  return OutputValidationError::failed(fmt::format("{}: {}", type, display));
}

std::shared_ptr<const quorvantis::runtime::OutputFunction> output_function_of(ModuleState& state, PyObject* object) {
  if (!check_instance(object, state.type(ClassSlot::output_function))) return nullptr;
  return BoxedOutputFunction::of(object).native;
}

std::shared_ptr<const quorvantis::runtime::OutputValidator> output_validator_of(ModuleState& state, PyObject* object) {
  if (!check_instance(object, state.type(ClassSlot::output_validator))) return nullptr;
  return BoxedOutputValidator::of(object).native;
}

Ref create_output_context_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "OutputContext"),
                     "Python projection of output validation and final-output function context.")
      .holds<context::AgentRunState>()
      .property<output_context_run_id>("run_id", "The run id.")
      .property<output_context_conversation_id>("conversation_id", "The conversation id.")
      .property<output_context_run_step>("run_step", "The run step.")
      .property<output_context_status>("status", "The run's lifecycle name.")
      .property<output_context_metadata>("metadata", "The run state's metadata.")
      .method<kRawState, output_context_raw_state>("The whole run state as a dict.")
      .build(module, ClassSlot::output_context);
}

Ref create_output_function_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "OutputFunction"), "Python-backed output function handle.")
      .holds<PySharedOutputCallback<PythonOutputFunction>>()
      .constructor<kOutputFunction, output_function_new>()
      .method<kOutputDefinitionJson, output_function_definition_json>("The function's definition as a dict.")
      .build(module, ClassSlot::output_function);
}

Ref create_output_validator_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "OutputValidator"),
                     "Python-backed output validator handle.")
      .holds<PySharedOutputCallback<PythonOutputValidator>>()
      .constructor<kOutputValidator, output_validator_new>()
      .build(module, ClassSlot::output_validator);
}

Ref create_output_value_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "OutputValue"), "Python-visible typed final output value.")
      .holds<OutputValue>()
      .static_method<kOutputValueJson, output_value_json>("A JSON output value.")
      .static_method<kOutputValueText, output_value_text>("A text output value.")
      .method<kToPython, output_value_to_python>("The value as Python sees it.")
      .build(module, ClassSlot::output_value);
}

}  // namespace quorvantis::python
