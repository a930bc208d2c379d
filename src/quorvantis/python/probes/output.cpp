// Probe that parses a final output against an output schema, so pytest can compare our
// accept/reject decisions with an independent JSON Schema validator.
#include <string>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/output/output_functions.hpp"
#include "quorvantis/python/output/output_policy.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"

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

constexpr auto kDescribeOutputPolicy = signature("describe_output_policy", arg<Ref>("policy"));

// The parts of the policy a value reads as: None, or {"retries", "schema", "mode", "allow_text_output",
// "allow_image_output", "functions": [names], "validators": count}, unset parts null.
Ref describe_output_policy(Call call, Ref value) {
  std::optional<quorvantis::runtime::OutputPolicy> policy;
  if (!extract_output_policy(call.state, value.get(), policy)) return nullptr;
  if (!policy) return Ref::borrow(Py_None);
  base::Json functions = base::Json::array();
  for (const auto& function : policy->functions) functions.push_back(function->definition().name);
  auto optional = [](const auto& part) { return part ? base::to_json(*part) : base::Json(); };
  return conversion::json_to_py(base::Json{{"retries", optional(policy->retries)},
                                           {"schema", optional(policy->schema)},
                                           {"mode", optional(policy->mode)},
                                           {"allow_text_output", optional(policy->allow_text_output)},
                                           {"allow_image_output", optional(policy->allow_image_output)},
                                           {"functions", std::move(functions)},
                                           {"validators", policy->validators.size()}});
}

constexpr auto kOutputContext = signature("output_context", arg<Ref>("run_state"));

// An OutputContext over a run state given in its JSON form.
Ref output_context(Call call, Ref run_state_object) {
  auto json = conversion::py_to_json(call.state, run_state_object.get());
  if (!json) return nullptr;
  auto run_state = conversion::decode_record<context::AgentRunState>(*json, "run state");
  if (!run_state) return nullptr;
  return wrap_output_context(call.state, std::move(*run_state));
}

}  // namespace

std::vector<FunctionDef> output_functions() {
  return {
      function<kParseOutput, parse_output>("Parse a final output text against an optional output schema document."),
      function<kOutputContext, output_context>("An OutputContext over a run state's JSON form."),
      function<kDescribeOutputPolicy, describe_output_policy>("The parts of the output policy a value reads as."),
  };
}

}  // namespace quorvantis::python::testing
