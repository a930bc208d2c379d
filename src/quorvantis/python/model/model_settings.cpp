#include "quorvantis/python/model/model_settings.hpp"

#include <string_view>

#include <fmt/format.h>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/settings_presets.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::model_api {

namespace {

// The word each class names itself by in its messages.
constexpr std::string_view kSettingsWord = "model settings";
constexpr std::string_view kParamsWord = "request params";

struct SettingsValue {
  model::ModelSettings settings;
};
struct ParamsValue {
  model::ModelRequestParameters params;
};
using BoxedSettings = Boxed<SettingsValue>;
using BoxedParams = Boxed<ParamsValue>;

// Reads `json` as the record `T`: ValueError "invalid {word}: {reader's text}" otherwise.
template <typename T>
std::optional<T> read_record(const base::Json& json, std::string_view word) {
  auto decoded = base::from_json<T>(json);
  if (!decoded) {
    raise(PyExc_ValueError, "invalid {}: {}", word, decoded.error().display());
    return std::nullopt;
  }
  return std::move(*decoded);
}

// The starting object from `value`, then each keyword over it, read as the record.
template <typename T>
std::optional<T> record_from_arguments(ModuleState& state, PyObject* value, PyObject* keywords, std::string_view word) {
  base::Json object = base::Json::object();
  if (value != Py_None) {
    auto json = conversion::py_to_json(state, value);
    if (!json) return std::nullopt;
    if (!json->is_object()) {
      raise(PyExc_ValueError, "{} must be a mapping", word);
      return std::nullopt;
    }
    object = std::move(*json);
  }
  Py_ssize_t position = 0;
  PyObject *key, *item;
  while (PyDict_Next(keywords, &position, &key, &item)) {
    std::string_view name;
    if (!utf8_view(key, name)) return std::nullopt;
    auto json = conversion::py_to_json(state, item);
    if (!json) return std::nullopt;
    object[std::string(name)] = std::move(*json);
  }
  return read_record<T>(object, word);
}

// Settings given as JSON must be an object: the reader would also take an array as the fields in
// order, which no caller means. Refused as the reader refuses a string.
bool refuse_non_object_settings(const base::Json& json) {
  if (json.is_object()) return true;
  const auto refused =
      base::decode_error::invalid_type(json, fmt::format("struct {}", base::detail::type_name<model::ModelSettings>()));
  raise(PyExc_ValueError, "invalid {}: {}", kSettingsWord, refused.display());
  return false;
}

// `check` sees the JSON form before it is read.
template <typename Value, typename T>
bool extract_record(ModuleState& state, PyObject* value, ClassSlot slot, T Value::*member, std::string_view word,
                    std::optional<T>& out, bool (*check)(const base::Json&) = nullptr) {
  out.reset();
  if (!value || value == Py_None) return true;
  if (Py_IS_TYPE(value, state.type(slot))) {
    out = Boxed<Value>::of(value).*member;
    return true;
  }
  auto json = conversion::py_to_json(state, value);
  if (!json) return false;
  if (check && !check(*json)) return false;
  out = read_record<T>(*json, word);
  return out.has_value();
}

constexpr auto kModelSettings = signature("ModelSettings", arg<Ref>("value", none)).noting_failures();

Ref model_settings_new(Call call, Ref value, Ref keywords) {
  auto settings = record_from_arguments<model::ModelSettings>(call.state, value.get(), keywords.get(), kSettingsWord);
  if (!settings) return nullptr;
  return BoxedSettings::create(reinterpret_cast<PyTypeObject*>(call.self), SettingsValue{std::move(*settings)});
}

constexpr auto kPreset = signature("preset", arg<std::string>("name")).noting_failures();

Ref model_settings_preset(Call call, std::string name) {
  auto settings = model::get_model_settings(name);
  if (!settings) return raise(PyExc_ValueError, "{}", settings.error().display());
  return BoxedSettings::create(call.state.type(ClassSlot::model_settings), SettingsValue{std::move(*settings)});
}

constexpr auto kToDict = signature("to_dict");

Ref model_settings_to_dict(Call call) { return conversion::serialize_to_py(BoxedSettings::of(call.self).settings); }

constexpr auto kRequestParams = signature("RequestParams", arg<Ref>("value", none)).noting_failures();

Ref request_params_new(Call call, Ref value, Ref keywords) {
  auto params =
      record_from_arguments<model::ModelRequestParameters>(call.state, value.get(), keywords.get(), kParamsWord);
  if (!params) return nullptr;
  return BoxedParams::create(reinterpret_cast<PyTypeObject*>(call.self), ParamsValue{std::move(*params)});
}

Ref request_params_to_dict(Call call) { return conversion::serialize_to_py(BoxedParams::of(call.self).params); }

}  // namespace

Ref create_model_settings_class(PyObject* module) {
  return TypeBuilder(qualified_class_name(module, "ModelSettings"), "Python wrapper around provider-neutral model settings.")
      .holds<SettingsValue>()
      .constructor_with_keywords<kModelSettings, model_settings_new>()
      .static_method<kPreset, model_settings_preset>("The settings of a named preset or alias.")
      .method<kToDict, model_settings_to_dict>("The settings as a dict of their JSON form.")
      .build(module, ClassSlot::model_settings);
}

Ref create_request_params_class(PyObject* module) {
  return TypeBuilder(qualified_class_name(module, "RequestParams"), "Python wrapper around provider-neutral request parameters.")
      .holds<ParamsValue>()
      .constructor_with_keywords<kRequestParams, request_params_new>()
      .method<kToDict, request_params_to_dict>("The parameters as a dict of their JSON form.")
      .build(module, ClassSlot::request_params);
}

std::string qualified_class_name(PyObject* module, std::string_view name) {
  return fmt::format("{}.{}", PyModule_GetName(module), name);
}

bool extract_model_settings(ModuleState& state, PyObject* value, std::optional<model::ModelSettings>& out) {
  return extract_record(state, value, ClassSlot::model_settings, &SettingsValue::settings, kSettingsWord, out,
                        refuse_non_object_settings);
}

bool extract_request_params(ModuleState& state, PyObject* value, std::optional<model::ModelRequestParameters>& out) {
  return extract_record(state, value, ClassSlot::request_params, &ParamsValue::params, kParamsWord, out);
}

}  // namespace quorvantis::python::model_api
