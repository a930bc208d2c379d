#include "quorvantis/python/output/output_policy.hpp"

#include <string>
#include <utility>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/output/output_functions.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

using quorvantis::runtime::OutputPolicy;
using quorvantis::runtime::OutputSchema;

constexpr const char* kSchemaRequired = "schema is required";
constexpr const char* kPolicyNotMapping = "output policy must be a mapping";
constexpr const char* kBareSchemaName = "output";

using BoxedOutputPolicy = Boxed<OutputPolicy>;
using BoxedOutputSchema = Boxed<OutputSchema>;

// A mapping with both "name" and "schema" is a schema record; its strict flag defaults to false.
bool is_schema_record(const base::Json& json) { return json.is_object() && json.contains("name") && json.contains("schema"); }

std::optional<OutputSchema> read_schema_record(base::Json json, std::string_view label) {
  if (!json.contains("strict")) json["strict"] = false;
  return conversion::decode_record<OutputSchema>(json, label);
}

// Any JSON value as the document of a strict schema named "output".
OutputSchema bare_schema(base::Json document) { return OutputSchema(kBareSchemaName, std::move(document), std::nullopt, true); }

// --- OutputSchema

constexpr auto kOutputSchema =
    signature("OutputSchema", arg<std::string>("name"), arg<Ref>("schema"), arg<std::optional<std::string>>("description", none),
              arg<bool>("strict", true));

Ref output_schema_new(Call call, std::string name, Ref schema, std::optional<std::string> description, bool strict) {
  auto document = conversion::py_to_json(call.state, schema.get());
  if (!document) return nullptr;
  return BoxedOutputSchema::create(reinterpret_cast<PyTypeObject*>(call.self),
                                   OutputSchema(std::move(name), std::move(*document), std::move(description), strict));
}

constexpr auto kSchemaToDict = signature("to_dict");

Ref output_schema_to_dict(Call call) { return conversion::serialize_to_py(BoxedOutputSchema::of(call.self)); }

constexpr auto kRequestSchema = signature("request_schema");

Ref output_schema_request_schema(Call call) {
  return conversion::json_to_py(BoxedOutputSchema::of(call.self).request_schema());
}

// --- OutputPolicy

Ref new_policy(ModuleState& state, OutputPolicy policy) {
  return BoxedOutputPolicy::create(state.type(ClassSlot::output_policy), std::move(policy));
}

const OutputPolicy& output_policy_of(const Call& call) { return BoxedOutputPolicy::of(call.self); }

constexpr auto kOutputPolicy = signature("OutputPolicy");

Ref output_policy_new(Call call) { return new_policy(call.state, OutputPolicy{}); }

constexpr auto kTextPolicy = signature("text");

Ref output_policy_text(Call call) {
  OutputPolicy policy;
  policy.mode = model::OutputMode::text;
  return new_policy(call.state, std::move(policy));
}

constexpr auto kImagePolicy = signature("image");

Ref output_policy_image(Call call) {
  OutputPolicy policy;
  policy.mode = model::OutputMode::image;
  policy.allow_text_output = false;
  policy.allow_image_output = true;
  return new_policy(call.state, std::move(policy));
}

// A static constructor over a required schema.
template <OutputPolicy (*Make)(OutputSchema)>
Ref policy_with_schema(Call call, Ref schema_value) {
  std::optional<OutputSchema> schema;
  if (!extract_output_schema(call.state, schema_value.get(), schema)) return nullptr;
  if (!schema) return raise(PyExc_ValueError, "{}", kSchemaRequired);
  return new_policy(call.state, Make(std::move(*schema)));
}

constexpr auto kStructured = signature("structured", arg<Ref>("schema"));
constexpr auto kAuto = signature("auto", arg<Ref>("schema"));
constexpr auto kTool = signature("tool", arg<Ref>("schema"));
constexpr auto kToolOrText = signature("tool_or_text", arg<Ref>("schema"));
constexpr auto kPrompted = signature("prompted", arg<Ref>("schema"));
constexpr auto kNativeJsonObject = signature("native_json_object", arg<Ref>("schema"));
constexpr auto kNativeJsonSchema = signature("native_json_schema", arg<Ref>("schema"));

// A copy of the policy changed by `change`.
template <class Change>
Ref changed_policy(const Call& call, Change change) {
  OutputPolicy policy = output_policy_of(call);
  change(policy);
  return new_policy(call.state, std::move(policy));
}

constexpr auto kWithRetries = signature("with_retries", arg<std::uint64_t>("retries"));

Ref output_policy_with_retries(Call call, std::uint64_t retries) {
  return changed_policy(call, [&](OutputPolicy& policy) { policy.retries = retries; });
}

constexpr auto kWithMode = signature("with_mode", arg<std::string>("mode"));

Ref output_policy_with_mode(Call call, std::string name) {
  model::OutputMode mode{};
  if (!parse_output_mode(name, mode)) return nullptr;
  return changed_policy(call, [&](OutputPolicy& policy) { policy.mode = mode; });
}

constexpr auto kAllowText = signature("allow_text_output", arg<bool>("allow"));

Ref output_policy_allow_text_output(Call call, bool allow) {
  return changed_policy(call, [&](OutputPolicy& policy) { policy.allow_text_output = allow; });
}

constexpr auto kAllowImage = signature("allow_image_output", arg<bool>("allow"));

Ref output_policy_allow_image_output(Call call, bool allow) {
  return changed_policy(call, [&](OutputPolicy& policy) { policy.allow_image_output = allow; });
}

constexpr auto kWithFunction = signature("with_function", arg<Ref>("function"));

Ref output_policy_with_function(Call call, Ref object) {
  auto function = output_function_of(call.state, object.get());
  if (!function) return name_argument_error("function");
  return changed_policy(call, [&](OutputPolicy& policy) { policy.functions.push_back(std::move(function)); });
}

constexpr auto kWithValidator = signature("with_validator", arg<Ref>("validator"));

Ref output_policy_with_validator(Call call, Ref object) {
  auto validator = output_validator_of(call.state, object.get());
  if (!validator) return name_argument_error("validator");
  return changed_policy(call, [&](OutputPolicy& policy) { policy.validators.push_back(std::move(validator)); });
}

}  // namespace

bool parse_output_mode(std::string_view name, model::OutputMode& out) {
  const auto& names = base::EnumJson<model::OutputMode>::names;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (names[index] == name) {
      out = static_cast<model::OutputMode>(index);
      return true;
    }
  }
  raise(PyExc_ValueError, "unsupported output mode: {}", name);
  return false;
}

bool extract_output_schema(ModuleState& state, PyObject* value, std::optional<OutputSchema>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  if (Py_IS_TYPE(value, state.type(ClassSlot::output_schema))) {
    out = BoxedOutputSchema::of(value);
    return true;
  }
  auto json = conversion::py_to_json(state, value);
  if (!json) return false;
  if (is_schema_record(*json)) {
    out = read_schema_record(std::move(*json), "output schema");
    return out.has_value();
  }
  if (!json->is_object()) {
    raise(PyExc_ValueError, "output schema must be a mapping, got {}", json->dump());
    return false;
  }
  out = bare_schema(std::move(*json));
  return true;
}

bool extract_output_policy(ModuleState& state, PyObject* value, std::optional<OutputPolicy>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  if (Py_IS_TYPE(value, state.type(ClassSlot::output_policy))) {
    out = BoxedOutputPolicy::of(value);
    return true;
  }
  auto json = conversion::py_to_json(state, value);
  if (!json) return false;
  if (!json->is_object()) {
    raise(PyExc_ValueError, "{}", kPolicyNotMapping);
    return false;
  }
  OutputPolicy policy;
  if (auto schema = json->find("schema"); schema != json->end()) {
    std::optional<OutputSchema> read =
        is_schema_record(*schema) ? read_schema_record(*schema, "output policy schema") : bare_schema(*schema);
    if (!read) return false;
    policy = OutputPolicy::structured(std::move(*read));
  }
  if (auto mode = json->find("mode"); mode != json->end() && mode->is_string()) {
    model::OutputMode parsed{};
    if (!parse_output_mode(mode->get_ref<const std::string&>(), parsed)) return false;
    policy.mode = parsed;
  }
  if (auto retries = json->find("retries"); retries != json->end()) {
    if (retries->is_number_unsigned()) {
      policy.retries = retries->get<std::uint64_t>();
    } else if (retries->is_number_integer() && retries->get<std::int64_t>() >= 0) {
      policy.retries = static_cast<std::uint64_t>(retries->get<std::int64_t>());
    }
  }
  if (auto allow = json->find("allow_text_output"); allow != json->end() && allow->is_boolean()) {
    policy.allow_text_output = allow->get<bool>();
  }
  if (auto allow = json->find("allow_image_output"); allow != json->end() && allow->is_boolean()) {
    policy.allow_image_output = allow->get<bool>();
  }
  out = std::move(policy);
  return true;
}

Ref create_output_policy_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "OutputPolicy"),
                     "Python wrapper around a Quorvantis output policy.")
      .holds<OutputPolicy>()
      .constructor<kOutputPolicy, output_policy_new>()
      .static_method<kTextPolicy, output_policy_text>("A policy asking for text output.")
      .static_method<kImagePolicy, output_policy_image>("A policy asking for image output only.")
      .static_method<kStructured, policy_with_schema<&OutputPolicy::structured>>("A structured policy; mode unset.")
      .static_method<kAuto, policy_with_schema<&OutputPolicy::auto_>>("A structured policy in auto mode.")
      .static_method<kTool, policy_with_schema<&OutputPolicy::tool>>("A structured policy through an output tool.")
      .static_method<kToolOrText, policy_with_schema<&OutputPolicy::tool_or_text>>(
          "A structured policy through an output tool, text allowed.")
      .static_method<kPrompted, policy_with_schema<&OutputPolicy::prompted>>("A structured policy by prompting.")
      .static_method<kNativeJsonObject, policy_with_schema<&OutputPolicy::native_json_object>>(
          "A structured policy in native JSON-object mode.")
      .static_method<kNativeJsonSchema, policy_with_schema<&OutputPolicy::native_json_schema>>(
          "A structured policy in native JSON-schema mode.")
      .method<kWithRetries, output_policy_with_retries>("A copy with the output retries set.")
      .method<kWithMode, output_policy_with_mode>("A copy with the mode set.")
      .method<kAllowText, output_policy_allow_text_output>("A copy with text output allowed or not.")
      .method<kAllowImage, output_policy_allow_image_output>("A copy with image output allowed or not.")
      .method<kWithFunction, output_policy_with_function>("A copy with the output function appended.")
      .method<kWithValidator, output_policy_with_validator>("A copy with the output validator appended.")
      .build(module, ClassSlot::output_policy);
}

Ref create_output_schema_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "OutputSchema"),
                     "Python wrapper around a Quorvantis structured output schema.")
      .holds<OutputSchema>()
      .constructor<kOutputSchema, output_schema_new>()
      .method<kSchemaToDict, output_schema_to_dict>("The schema as a dict of its JSON form.")
      .method<kRequestSchema, output_schema_request_schema>("The schema as requested from providers.")
      .build(module, ClassSlot::output_schema);
}

}  // namespace quorvantis::python
