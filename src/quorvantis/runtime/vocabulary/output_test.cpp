#include "quorvantis/runtime/vocabulary/output.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using Kind = OutputValidationError::Kind;

OutputSchema person_schema() {
  return OutputSchema("person",
                      Json{{"type", "object"},
                           {"properties", {{"name", {{"type", "string"}}}, {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                           {"required", {"name"}}},
                      "A person");
}

TEST(OutputSchema, RequestSchemaAndRecordForm) {
  OutputSchema bare("out", Json{{"type", "object"}});
  EXPECT_EQ(base::dump_json(bare.request_schema()),
            R"({"description":null,"name":"out","schema":{"type":"object"},"strict":false})");
  EXPECT_EQ(base::to_json_text(person_schema()),
            R"({"name":"person","description":"A person","schema":{"properties":{"name":{"type":"string"},"tags":{"items":{"type":"string"},"type":"array"}},"required":["name"],"type":"object"},"strict":false})");
  EXPECT_EQ(base::to_json_text(bare), R"({"name":"out","schema":{"type":"object"},"strict":false})");
  auto read = base::from_json_text<OutputSchema>(base::to_json_text(person_schema()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, person_schema());
}

TEST(OutputValue, AsText) {
  EXPECT_EQ(OutputValue::text("plain {").as_text(), "plain {");
  EXPECT_EQ(OutputValue::json(Json{{"b", 1}, {"a", "x"}}).as_text(), R"({"a":"x","b":1})");
  EXPECT_EQ(OutputValue::media({{"https://x/a.png", "image/png"}, {"u\"2", "video/mp4"}}).as_text(),
            R"([{"url":"https://x/a.png","media_type":"image/png"},{"url":"u\"2","media_type":"video/mp4"}])");
  EXPECT_EQ(OutputValue::media({}).as_text(), "[]");
}

TEST(ParseOutput, WithoutSchemaTheTextIsKept) {
  for (const std::string text : {"", "{\"a\": 1}", "not json"}) {
    auto value = validation::parse_output(text, nullptr);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, OutputValue::text(text));
  }
}

TEST(ParseOutput, Messages) {
  const OutputSchema schema = person_schema();
  struct Case {
    std::string text;
    Kind kind;
    std::string message;  // exact, or the start when `prefix_only`
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"name\": \"a\"}\n```", Kind::invalid_json, "syntax error while parsing value", false},
      {"{\"name\": \"a\"} and more", Kind::invalid_json, "syntax error while parsing", false},
      {"{\"name\": 5}", Kind::schema_violation, "/name: Value type not permitted by 'type' constraint"},
      {"{\"name\": \"a\", \"tags\": [\"x\", 7]}", Kind::schema_violation,
       "/tags/1: Value type not permitted by 'type' constraint"},
      {"[1, 2]", Kind::schema_violation, "Value type not permitted by 'type' constraint"},
      {"{}", Kind::schema_violation, "Missing required property 'name'"},
  };
  for (const auto& c : cases) {
    auto value = validation::parse_output(c.text, &schema);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().kind, c.kind) << c.text;
    if (c.kind == Kind::invalid_json) {
      // The reader's own message, which locates the failure.
      EXPECT_NE(value.error().message.find(c.message), std::string::npos) << value.error().message;
      EXPECT_NE(value.error().message.find("line "), std::string::npos) << value.error().message;
    } else {
      EXPECT_EQ(value.error().message, c.message) << c.text;
    }
  }
  // Whitespace around the one value is fine; an integral float is an integer.
  auto ok = validation::parse_output("  {\"name\": \"a\", \"tags\": []}\n", &schema);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, OutputValue::json(Json{{"name", "a"}, {"tags", Json::array()}}));
  OutputSchema count("count", Json{{"type", "integer"}});
  EXPECT_TRUE(validation::parse_output("3.0", &count));
  EXPECT_FALSE(validation::parse_output("3.5", &count));
}

TEST(ParseOutput, NoOutputDataInMessages) {
  OutputSchema schema("s", Json{{"type", "object"},
                                {"properties", {{"code", {{"enum", {"alpha", "beta"}}}}, {"pin", {{"pattern", "^[0-9]+$"}}}}}});
  for (const std::string text : {R"({"code": "secret-value-1"})", R"({"pin": "secret-value-1"})"}) {
    auto value = validation::parse_output(text, &schema);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message.find("secret-value-1"), std::string::npos) << value.error().message;
  }
}

TEST(ParseOutput, InvalidSchemas) {
  for (const Json& document : {Json{{"type", 5}}, Json{{"$schema", 7}}, Json{{"$ref", "https://elsewhere/s.json"}}}) {
    OutputSchema schema("broken", document);
    auto value = validation::parse_output("{}", &schema);
    ASSERT_FALSE(value) << document;
    EXPECT_EQ(value.error().kind, Kind::schema_violation);
    EXPECT_TRUE(value.error().message.starts_with("invalid output schema broken: ")) << value.error().message;
  }
}

TEST(ParseOutput, DialectsAndModernKeywords) {
  struct Case {
    Json schema;
    std::string text;
    bool valid;
  };
  const Json pair = {{"type", "array"}, {"prefixItems", {{{"type", "string"}}, {{"type", "integer"}}}}, {"items", false}};
  const Json defs = {{"$defs", {{"name", {{"type", "string"}, {"minLength", 2}}}}},
                     {"type", "object"},
                     {"properties", {{"a", {{"$ref", "#/$defs/name"}, {"maxLength", 3}}}}}};
  const Json dependent = {{"dependentRequired", {{"card", {"cvc"}}}}};
  const Json draft4 = {{"$schema", "http://json-schema.org/draft-04/schema#"}, {"type", "integer"}, {"minimum", 1},
                       {"exclusiveMinimum", true}};
  const std::vector<Case> cases = {
      {pair, R"(["a", 1])", true},
      {pair, R"(["a", "b"])", false},
      {pair, R"(["a", 1, 2])", false},
      {defs, R"({"a": "bc"})", true},
      {defs, R"({"a": "b"})", false},
      {defs, R"({"a": "bcde"})", false},
      {dependent, R"({"card": 1, "cvc": 2})", true},
      {dependent, R"({"card": 1})", false},
      {draft4, "2", true},
      {draft4, "1", false},
      {Json{{"format", "date"}, {"type", "string"}}, R"("not a date")", true},
  };
  for (const auto& c : cases) {
    OutputSchema schema("s", c.schema);
    EXPECT_EQ(validation::parse_output(c.text, &schema).has_value(), c.valid) << c.schema << " " << c.text;
  }
}

TEST(ParseOutput, CompiledOncePerDocumentAndRebuiltWhenChanged) {
  OutputSchema schema("n", Json{{"type", "integer"}});
  const OutputSchema copy = schema;  // shares the compiled form
  EXPECT_TRUE(validation::parse_output("1", &copy));
  schema.schema = Json{{"type", "string"}};
  EXPECT_FALSE(validation::parse_output("1", &schema));
  EXPECT_TRUE(validation::parse_output("1", &copy));
  EXPECT_TRUE(validation::parse_output("\"x\"", &schema));
}

TEST(OutputPolicy, Constructors) {
  using model::OutputMode;
  struct Case {
    OutputPolicy policy;
    std::optional<OutputMode> mode;
    std::optional<bool> allow_text;
  };
  const OutputSchema s = person_schema();
  const std::vector<Case> cases = {
      {OutputPolicy::structured(s), std::nullopt, std::nullopt},
      {OutputPolicy::auto_(s), OutputMode::auto_, std::nullopt},
      {OutputPolicy::native_json_schema(s), OutputMode::native_json_schema, std::nullopt},
      {OutputPolicy::native_json_object(s), OutputMode::native_json_object, std::nullopt},
      {OutputPolicy::tool(s), OutputMode::tool, std::nullopt},
      {OutputPolicy::tool_or_text(s), OutputMode::tool_or_text, true},
      {OutputPolicy::prompted(s), OutputMode::prompted, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.mode, c.mode);
    EXPECT_EQ(c.policy.allow_text_output, c.allow_text);
    EXPECT_EQ(c.policy.allow_image_output, std::nullopt);
    EXPECT_EQ(c.policy.retries, std::nullopt);
    EXPECT_EQ(c.policy.schema, s);
    EXPECT_TRUE(c.policy.functions.empty() && c.policy.validators.empty());
    const bool offers_tool = c.mode == OutputMode::tool || c.mode == OutputMode::tool_or_text;
    EXPECT_EQ(c.policy.schema_output_function() != nullptr, offers_tool);
  }
}

class NamedFunction final : public OutputFunction {
 public:
  explicit NamedFunction(std::string name) : name_(std::move(name)) {}
  OutputFunctionDefinition definition() const override { return {name_, std::nullopt, Json::object()}; }
  boost::asio::awaitable<OutputResult<OutputValue>> call(OutputFunctionContext, Json) const override {
    co_return OutputValue::text(name_);
  }

 private:
  std::string name_;
};

TEST(OutputPolicy, FunctionsKeepTheirOrderAndTheSchemaFunctionValidates) {
  OutputSchema schema = person_schema();
  schema.strict = true;
  auto policy = OutputPolicy::tool(schema)
                    .with_function(std::make_shared<NamedFunction>("first"))
                    .with_function(std::make_shared<NamedFunction>("second"));
  ASSERT_EQ(policy.functions.size(), 2u);
  EXPECT_EQ(policy.functions[0]->definition().name, "first");
  EXPECT_EQ(policy.functions[1]->definition().name, "second");

  const auto function = policy.schema_output_function();
  ASSERT_TRUE(function);
  const auto definition = function->definition();
  EXPECT_EQ(base::to_json_text(definition), base::to_json_text(OutputFunctionDefinition{
                                                "person", "A person", schema.schema}));
  const auto tool = definition.tool_definition();
  EXPECT_EQ(tool.strict, std::nullopt);
  EXPECT_EQ(tool.sequential, std::nullopt);
  EXPECT_EQ(tool.name, "person");

  const auto good = async::block_on(function->call({}, Json{{"name", "a"}}));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, OutputValue::json(Json{{"name", "a"}}));
  const auto bad = async::block_on(function->call({}, Json{{"name", 1}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), OutputValidationError::schema_violation("/name: Value type not permitted by 'type' constraint"));
}

}  // namespace
}  // namespace quorvantis::runtime
