#pragma once
// A run's final output: free text, or a JSON value that must satisfy a named schema, and the ways
// to obtain it (output functions the model calls like tools, output validators, output policies).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/tool_definition.hpp"

namespace quorvantis::runtime {

namespace validation {
class SchemaCache;
}

// The named schema of a structured final output; also the name of the output tool made from it.
struct OutputSchema {
  std::string name{};
  std::optional<std::string> description{};
  base::Json schema{};
  bool strict = false;

  OutputSchema();
  OutputSchema(std::string name, base::Json schema, std::optional<std::string> description = std::nullopt,
               bool strict = false);

  // The object sent to providers to ask for structured output: "description" (null when absent),
  // "name", "schema", "strict".
  base::Json request_schema() const;

  // Holds the document's compiled validator, built on first use and shared by copies (rebuilt when
  // the document was changed since), so a schema is compiled once, not per validation.
  validation::SchemaCache& cache() const;

  bool operator==(const OutputSchema& other) const {
    return name == other.name && description == other.description && schema == other.schema &&
           strict == other.strict;
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = OutputSchema;
    return std::make_tuple(field("name", &S::name), field("description", &S::description),
                           field("schema", &S::schema), field("strict", &S::strict));
  }

 private:
  mutable std::shared_ptr<validation::SchemaCache> cache_;
};

struct OutputMedia {
  std::string url{};
  std::string media_type{};
  bool operator==(const OutputMedia&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("url", &OutputMedia::url), field("media_type", &OutputMedia::media_type));
  }
};

// The final output: a text, a JSON value or a list of media.
class OutputValue {
 public:
  using Value = std::variant<std::string, base::Json, std::vector<OutputMedia>>;

  // The empty text.
  OutputValue() = default;

  static OutputValue text(std::string text) { return OutputValue(Value(std::in_place_index<0>, std::move(text))); }
  static OutputValue json(base::Json value) { return OutputValue(Value(std::in_place_index<1>, std::move(value))); }
  static OutputValue media(std::vector<OutputMedia> items) {
    return OutputValue(Value(std::in_place_index<2>, std::move(items)));
  }

  bool is_text() const { return value_.index() == 0; }
  const std::string* text_value() const { return std::get_if<0>(&value_); }
  const base::Json* json_value() const { return std::get_if<1>(&value_); }
  const std::vector<OutputMedia>* media_value() const { return std::get_if<2>(&value_); }

  // The text itself, compact JSON of a value, or a compact array of {"url", "media_type"} objects.
  std::string as_text() const;

  bool operator==(const OutputValue&) const = default;

 private:
  explicit OutputValue(Value value) : value_(std::move(value)) {}
  Value value_;
};

// A failure of output processing. Only `failed` rejects the output for good.
struct OutputValidationError {
  enum class Kind : std::uint8_t { invalid_json, schema_violation, retry, failed };
  Kind kind = Kind::failed;
  std::string message{};

  static OutputValidationError invalid_json(std::string message) { return {Kind::invalid_json, std::move(message)}; }
  static OutputValidationError schema_violation(std::string message) {
    return {Kind::schema_violation, std::move(message)};
  }
  static OutputValidationError retry(std::string message) { return {Kind::retry, std::move(message)}; }
  static OutputValidationError failed(std::string message) { return {Kind::failed, std::move(message)}; }

  bool operator==(const OutputValidationError&) const = default;
};

template <class T>
using OutputResult = std::expected<T, OutputValidationError>;

// What an output function receives from the run: a copy of the run state when it was called.
struct OutputFunctionContext {
  context::AgentRunState run_state{};
};

// What the model is told about an output function.
struct OutputFunctionDefinition {
  std::string name{};
  std::optional<std::string> description{};
  base::Json parameters{};

  // The schema's name, description and document; its strict flag is not carried over.
  static OutputFunctionDefinition from_output_schema(const OutputSchema& schema);
  // The tool offered to the model: same name, description and parameters, nothing else set.
  model::ToolDefinition tool_definition() const;

  bool operator==(const OutputFunctionDefinition&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using D = OutputFunctionDefinition;
    return std::make_tuple(field("name", &D::name), field("description", &D::description),
                           field("parameters", &D::parameters));
  }
};

// A final-output step the model calls like a tool.
class OutputFunction {
 public:
  virtual ~OutputFunction() = default;
  virtual OutputFunctionDefinition definition() const = 0;
  virtual boost::asio::awaitable<OutputResult<OutputValue>> call(OutputFunctionContext context,
                                                                base::Json arguments) const = 0;
};

// A check of the final output; it fails with the retry or the failed kind.
class OutputValidator {
 public:
  virtual ~OutputValidator() = default;
  virtual boost::asio::awaitable<OutputResult<void>> validate(const context::AgentRunState& run_state,
                                                             const OutputValue& value) const = 0;
};

// The output function made from an output schema: its arguments are the output.
class SchemaOutputFunction final : public OutputFunction {
 public:
  explicit SchemaOutputFunction(OutputSchema schema) : schema_(std::move(schema)) {}

  OutputFunctionDefinition definition() const override;
  boost::asio::awaitable<OutputResult<OutputValue>> call(OutputFunctionContext context,
                                                        base::Json arguments) const override;
  // The call's work, which never waits.
  OutputResult<OutputValue> call_now(const base::Json& arguments) const;

 private:
  OutputSchema schema_;
};

// How an agent obtains its final output. Unset fields leave the agent's own setting alone.
struct OutputPolicy {
  std::optional<std::uint64_t> retries{};
  std::vector<std::shared_ptr<const OutputValidator>> validators{};
  std::vector<std::shared_ptr<const OutputFunction>> functions{};
  std::optional<OutputSchema> schema{};
  std::optional<bool> allow_text_output{};
  std::optional<bool> allow_image_output{};
  std::optional<model::OutputMode> mode{};

  static OutputPolicy structured(OutputSchema schema);
  static OutputPolicy auto_(OutputSchema schema);
  static OutputPolicy native_json_schema(OutputSchema schema);
  static OutputPolicy native_json_object(OutputSchema schema);
  static OutputPolicy tool(OutputSchema schema);
  static OutputPolicy tool_or_text(OutputSchema schema);
  static OutputPolicy prompted(OutputSchema schema);

  OutputPolicy with_function(std::shared_ptr<const OutputFunction> function) &&;
  OutputPolicy with_validator(std::shared_ptr<const OutputValidator> validator) &&;

  // The schema output function a tool or tool_or_text policy with a schema offers, else none.
  std::shared_ptr<const OutputFunction> schema_output_function() const;
};

namespace validation {

// The final text as output: without a schema the text itself; with one, the text read as exactly one
// JSON value and validated against the schema.
OutputResult<OutputValue> parse_output(std::string_view text, const OutputSchema* schema);
inline OutputResult<OutputValue> parse_output(std::string_view text, const std::optional<OutputSchema>& schema) {
  return parse_output(text, schema ? &*schema : nullptr);
}

// Validates a value against the schema: the first violation, located by a JSON pointer, with no
// output data in its message.
OutputResult<void> validate_value(const base::Json& value, const OutputSchema& schema);

}  // namespace validation

}  // namespace quorvantis::runtime

QUORVANTIS_DECLARE_RECORD(quorvantis::runtime::OutputSchema);
QUORVANTIS_DECLARE_RECORD(quorvantis::runtime::OutputMedia);
QUORVANTIS_DECLARE_RECORD(quorvantis::runtime::OutputFunctionDefinition);
