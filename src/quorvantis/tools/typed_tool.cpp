#include "quorvantis/tools/typed_tool.hpp"

namespace quorvantis::tools {

void normalize_tool_parameters_schema(base::Json& schema) {
  if (!schema.is_object()) {
    schema = {{"type", "object"}, {"properties", base::Json::object()}};
    return;
  }
  schema.erase("$schema");
  if (!schema.contains("type")) schema["type"] = "object";
  if (!schema.contains("properties")) schema["properties"] = base::Json::object();
}

base::Decoded<EmptyToolArgs> decode_empty_tool_args(const base::Json& json) {
  if (json.is_object() || (json.is_array() && json.empty())) return EmptyToolArgs{};
  if (json.is_array()) return std::unexpected(base::decode_error::invalid_length(json.size(), "0 elements in sequence"));
  return std::unexpected(base::decode_error::invalid_type(json, "struct EmptyToolArgs"));
}

TypedToolBase::TypedToolBase(std::string name, std::optional<std::string> description, base::Json schema)
    : name_(std::move(name)),
      description_(std::move(description)),
      schema_(std::make_shared<const base::Json>(std::move(schema))) {}

asio::awaitable<std::expected<PreprocessOutcome, ToolError>> TypedToolBase::preprocess_user_input(
    ToolContext context, base::Json input) const {
  if (!preprocess_user_input_) co_return PreprocessOutcome{};
  co_return co_await preprocess_user_input_(std::move(context), std::move(input));
}

std::optional<ToolError> TypedToolBase::run_argument_hooks(const ToolContext& context, base::Json& arguments) const {
  for (const auto& hook : argument_hooks_) {
    if (auto error = hook(context, arguments)) return error;
  }
  return std::nullopt;
}

}  // namespace quorvantis::tools
