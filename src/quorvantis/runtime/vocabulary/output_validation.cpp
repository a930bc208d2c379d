// Parsing of the final output and its validation against the output schema (valijson). A schema
// document is compiled once and shared by every copy of its `OutputSchema`.

#include <limits>
#include <mutex>

#include <fmt/format.h>

// Compile and validation failures come back as exceptions we catch, never as an abort.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"

namespace quorvantis::runtime {
namespace validation {
namespace {

using base::Json;

struct Compiled {
  std::unique_ptr<valijson::Schema> schema;
  std::string error;
};

// --- dialects -------------------------------------------------------------------------------------
//
// The validator speaks drafts 4 and 7. Documents of 2019-09 and 2020-12 (the dialect of a document
// without "$schema") are rewritten into their draft-7 equivalents first.

enum class Dialect { draft3, draft4, draft7, modern };

std::expected<Dialect, std::string> dialect_of(const Json& document) {
  if (!document.is_object()) return Dialect::modern;
  const auto found = document.find("$schema");
  if (found == document.end()) return Dialect::modern;
  if (!found->is_string()) return std::unexpected(std::string("\"$schema\" must be a string"));
  const auto& uri = found->get_ref<const std::string&>();
  if (uri.find("draft-03") != std::string::npos) return Dialect::draft3;
  if (uri.find("draft-04") != std::string::npos) return Dialect::draft4;
  if (uri.find("draft-06") != std::string::npos || uri.find("draft-07") != std::string::npos) return Dialect::draft7;
  return Dialect::modern;
}

Json to_draft7(const Json& schema);

Json map_of_schemas(const Json& value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) out[key] = to_draft7(member);
  return out;
}

Json list_of_schemas(const Json& value) {
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (const auto& element : value) out.push_back(to_draft7(element));
  return out;
}

// Rewrites one schema object: keywords that hold subschemas are walked, the renamed ones mapped.
Json to_draft7(const Json& schema) {
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  for (const auto& [key, value] : schema.items()) {
    if (key == "properties" || key == "patternProperties" || key == "$defs" || key == "definitions") {
      out[key] = map_of_schemas(value);
    } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      out[key] = list_of_schemas(value);
    } else if (key == "not" || key == "if" || key == "then" || key == "else" || key == "contains" ||
               key == "propertyNames" || key == "additionalProperties" || key == "additionalItems") {
      out[key] = to_draft7(value);
    } else if (key == "items") {
      if (schema.contains("prefixItems")) {
        out["additionalItems"] = to_draft7(value);
      } else {
        out[key] = value.is_array() ? list_of_schemas(value) : to_draft7(value);
      }
    } else if (key == "prefixItems") {
      out["items"] = list_of_schemas(value);
    } else if (key == "dependentRequired" || key == "dependentSchemas" || key == "dependencies") {
      Json& dependencies = out["dependencies"];
      if (!dependencies.is_object()) dependencies = Json::object();
      if (!value.is_object()) continue;
      for (const auto& [name, dependency] : value.items()) {
        Json mapped = dependency.is_array() ? dependency : to_draft7(dependency);
        if (dependencies.contains(name)) {
          Json& existing = dependencies[name];
          auto as_schema = [](Json v) { return v.is_array() ? Json{{"required", std::move(v)}} : v; };
          existing = Json{{"allOf", Json::array({as_schema(existing), as_schema(std::move(mapped))})}};
        } else {
          dependencies[name] = std::move(mapped);
        }
      }
    } else if (key == "format") {
      // An annotation only in these dialects.
    } else {
      out[key] = value;
    }
  }
  // Beside "$ref" other keywords apply too; draft 7 would ignore them.
  if (out.contains("$ref") && out.size() > 1) {
    Json ref = Json{{"$ref", out["$ref"]}};
    out.erase("$ref");
    Json& all_of = out["allOf"];
    if (!all_of.is_array()) all_of = Json::array();
    all_of.push_back(std::move(ref));
  }
  return out;
}

std::shared_ptr<const Compiled> compile(const Json& document) {
  auto compiled = std::make_shared<Compiled>();
  auto dialect = dialect_of(document);
  if (!dialect) {
    compiled->error = std::move(dialect.error());
    return compiled;
  }
  const Json translated = *dialect == Dialect::modern ? to_draft7(document) : Json();
  const Json& source = *dialect == Dialect::modern ? translated : document;
  const auto version = *dialect == Dialect::draft3   ? valijson::SchemaParser::kDraft3
                       : *dialect == Dialect::draft4 ? valijson::SchemaParser::kDraft4
                                                     : valijson::SchemaParser::kDraft7;
  try {
    auto schema = std::make_unique<valijson::Schema>();
    valijson::SchemaParser parser(version);
    valijson::adapters::NlohmannJsonAdapter adapter(source);
    // No fetcher: a reference to another document is an error, never a download.
    parser.populateSchema(adapter, *schema);
    compiled->schema = std::move(schema);
  } catch (const std::exception& error) {
    compiled->error = error.what();
  }
  return compiled;
}

// JSON Schema compares numbers by value: an integral float is an integer.
bool has_integral_float(const Json& value) {
  if (value.is_number_float()) return true;
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (has_integral_float(element)) return true;
    }
  }
  return false;
}

Json integral_floats_as_integers(const Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every integer below is exact.
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -kLimit && d < kLimit) {
      return static_cast<std::int64_t>(d);
    }
    return value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(integral_floats_as_integers(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = integral_floats_as_integers(member);
    return out;
  }
  return value;
}

// "<root>", "[items]", "[0]" → "/items/0".
std::string pointer_of(const std::vector<std::string>& context) {
  std::string pointer;
  for (const auto& segment : context) {
    if (segment.size() < 2 || segment.front() != '[' || segment.back() != ']') continue;
    pointer += '/';
    for (const char c : std::string_view(segment).substr(1, segment.size() - 2)) {
      if (c == '~') {
        pointer += "~0";
      } else if (c == '/') {
        pointer += "~1";
      } else {
        pointer += c;
      }
    }
  }
  return pointer;
}

std::string message_of(std::string description) {
  while (!description.empty() && (description.back() == '.' || description.back() == ' ')) description.pop_back();
  return description;
}

}  // namespace

class SchemaCache {
 public:
  std::shared_ptr<const Compiled> get(const Json& document) {
    std::lock_guard lock(mutex_);
    if (!compiled_ || !base::exact_equal(document_, document)) {
      compiled_ = compile(document);
      document_ = document;
    }
    return compiled_;
  }

 private:
  std::mutex mutex_;
  Json document_;
  std::shared_ptr<const Compiled> compiled_;
};

OutputResult<void> validate_value(const Json& value, const OutputSchema& schema) {
  const auto compiled = schema.cache().get(schema.schema);
  const auto invalid_schema = [&](std::string_view error) {
    return std::unexpected(
        OutputValidationError::schema_violation(fmt::format("invalid output schema {}: {}", schema.name, error)));
  };
  if (!compiled->schema) return invalid_schema(compiled->error);
  const Json normalized = has_integral_float(value) ? integral_floats_as_integers(value) : Json();
  const Json& instance = has_integral_float(value) ? normalized : value;
  valijson::ValidationResults results;
  try {
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter adapter(instance);
    if (validator.validate(*compiled->schema, adapter, &results)) return {};
  } catch (const std::exception& error) {
    // A pattern the regular-expression engine refuses surfaces only now.
    return invalid_schema(error.what());
  }
  valijson::ValidationResults::Error first;
  if (!results.popError(first)) return std::unexpected(OutputValidationError::schema_violation("invalid value"));
  const std::string pointer = pointer_of(first.context);
  std::string message = message_of(std::move(first.description));
  if (!pointer.empty()) message = fmt::format("{}: {}", pointer, message);
  return std::unexpected(OutputValidationError::schema_violation(std::move(message)));
}

OutputResult<OutputValue> parse_output(std::string_view text, const OutputSchema* schema) {
  if (!schema) return OutputValue::text(std::string(text));
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected(OutputValidationError::invalid_json(std::move(parsed.error().message)));
  if (auto valid = validate_value(*parsed, *schema); !valid) return base::forward_error(std::move(valid));
  return OutputValue::json(std::move(*parsed));
}

}  // namespace validation

OutputSchema::OutputSchema() : cache_(std::make_shared<validation::SchemaCache>()) {}

OutputSchema::OutputSchema(std::string name, base::Json schema, std::optional<std::string> description, bool strict)
    : name(std::move(name)),
      description(std::move(description)),
      schema(std::move(schema)),
      strict(strict),
      cache_(std::make_shared<validation::SchemaCache>()) {}

validation::SchemaCache& OutputSchema::cache() const {
  // Only a moved-from schema lacks one, and nobody shares it.
  if (!cache_) cache_ = std::make_shared<validation::SchemaCache>();
  return *cache_;
}

}  // namespace quorvantis::runtime
