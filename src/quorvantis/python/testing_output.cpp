// Probe that parses a final output against an output schema, so pytest can compare our
// accept/reject decisions with an independent JSON Schema validator.
#include <string>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/testing.hpp"
#include "quorvantis/runtime/output.hpp"

namespace quorvantis::python::testing {
namespace {

constexpr auto kParseOutput = signature("parse_output", arg<std::string>("text"), arg<Ref>("schema", none));

// {"value": ...} on success, {"kind": ..., "message": ...} on failure.
Ref parse_output(Call call, std::string text, Ref schema_object) {
  std::optional<quorvantis::runtime::OutputSchema> schema;
  if (schema_object && schema_object.get() != Py_None) {
    auto document = conversion::py_to_json(call.state, schema_object.get());
    if (!document) return nullptr;
    schema = quorvantis::runtime::OutputSchema("probe", std::move(*document));
  }
  auto parsed = quorvantis::runtime::validation::parse_output(text, schema);
  if (parsed) {
    const auto* json = parsed->json_value();
    return conversion::json_to_py(base::Json{{"value", json ? *json : base::Json(parsed->as_text())}});
  }
  using Kind = quorvantis::runtime::OutputValidationError::Kind;
  const char* kind = parsed.error().kind == Kind::invalid_json ? "invalid_json" : "schema_violation";
  return conversion::json_to_py(base::Json{{"kind", kind}, {"message", parsed.error().message}});
}

}  // namespace

std::vector<FunctionDef> output_functions() {
  return {
      function<kParseOutput, parse_output>("Parse a final output text against an optional output schema document."),
  };
}

}  // namespace quorvantis::python::testing
