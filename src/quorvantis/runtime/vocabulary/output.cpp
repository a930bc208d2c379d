#include "quorvantis/runtime/vocabulary/output.hpp"

#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::runtime {

base::Json OutputSchema::request_schema() const {
  return base::Json{{"description", description ? base::Json(*description) : base::Json(nullptr)},
                    {"name", name},
                    {"schema", schema},
                    {"strict", strict}};
}

std::string OutputValue::as_text() const {
  if (const auto* text = text_value()) return *text;
  if (const auto* json = json_value()) return base::dump_json(*json);
  std::string out = "[";
  for (const auto& item : *media_value()) {
    if (out.size() > 1) out += ',';
    out += "{\"url\":";
    base::append_json_string(out, item.url);
    out += ",\"media_type\":";
    base::append_json_string(out, item.media_type);
    out += '}';
  }
  out += ']';
  return out;
}

OutputFunctionDefinition OutputFunctionDefinition::from_output_schema(const OutputSchema& schema) {
  return {.name = schema.name, .description = schema.description, .parameters = schema.schema};
}

model::ToolDefinition OutputFunctionDefinition::tool_definition() const {
  return model::ToolDefinition{.name = name,
                               .description = description,
                               .parameters = parameters,
                               .return_schema = std::nullopt,
                               .strict = std::nullopt,
                               .sequential = std::nullopt,
                               .metadata = {}};
}

OutputFunctionDefinition SchemaOutputFunction::definition() const {
  return OutputFunctionDefinition::from_output_schema(schema_);
}

OutputResult<OutputValue> SchemaOutputFunction::call_now(const base::Json& arguments) const {
  return validation::parse_output(base::dump_json(arguments), &schema_);
}

boost::asio::awaitable<OutputResult<OutputValue>> SchemaOutputFunction::call(OutputFunctionContext,
                                                                             base::Json arguments) const {
  co_return call_now(arguments);
}

namespace {

OutputPolicy policy_of(OutputSchema schema, std::optional<model::OutputMode> mode) {
  OutputPolicy policy;
  policy.schema = std::move(schema);
  policy.mode = mode;
  return policy;
}

}  // namespace

OutputPolicy OutputPolicy::structured(OutputSchema schema) { return policy_of(std::move(schema), std::nullopt); }
OutputPolicy OutputPolicy::auto_(OutputSchema schema) {
  return policy_of(std::move(schema), model::OutputMode::auto_);
}
OutputPolicy OutputPolicy::native_json_schema(OutputSchema schema) {
  return policy_of(std::move(schema), model::OutputMode::native_json_schema);
}
OutputPolicy OutputPolicy::native_json_object(OutputSchema schema) {
  return policy_of(std::move(schema), model::OutputMode::native_json_object);
}
OutputPolicy OutputPolicy::tool(OutputSchema schema) { return policy_of(std::move(schema), model::OutputMode::tool); }
OutputPolicy OutputPolicy::tool_or_text(OutputSchema schema) {
  OutputPolicy policy = policy_of(std::move(schema), model::OutputMode::tool_or_text);
  policy.allow_text_output = true;
  return policy;
}
OutputPolicy OutputPolicy::prompted(OutputSchema schema) {
  return policy_of(std::move(schema), model::OutputMode::prompted);
}

OutputPolicy OutputPolicy::with_function(std::shared_ptr<const OutputFunction> function) && {
  functions.push_back(std::move(function));
  return std::move(*this);
}

OutputPolicy OutputPolicy::with_validator(std::shared_ptr<const OutputValidator> validator) && {
  validators.push_back(std::move(validator));
  return std::move(*this);
}

std::shared_ptr<const OutputFunction> OutputPolicy::schema_output_function() const {
  if (!schema || !mode || (*mode != model::OutputMode::tool && *mode != model::OutputMode::tool_or_text)) {
    return nullptr;
  }
  return std::make_shared<SchemaOutputFunction>(*schema);
}

}  // namespace quorvantis::runtime

QUORVANTIS_DEFINE_RECORD(quorvantis::runtime::OutputSchema);
QUORVANTIS_DEFINE_RECORD(quorvantis::runtime::OutputMedia);
QUORVANTIS_DEFINE_RECORD(quorvantis::runtime::OutputFunctionDefinition);
