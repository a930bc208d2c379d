#include "quorvantis/providers/settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "quorvantis/providers/provider_testing.hpp"
#include "quorvantis/providers/schema.hpp"

namespace quorvantis::providers {
namespace {

using testing::compact;
using testing::json;

struct CommonCase {
  const char* settings;
  std::uint8_t token_field;
  bool include_seed;
  const char* body;
  bool include_stop = true;
};

TEST(CommonSettingsTest, WritesTheSharedKeysInto) {
  const std::vector<CommonCase> cases = {
      {"", 2, true, R"({})"},
      {R"({"max_tokens":100})", 0, false, R"({"max_tokens":100})"},
      {R"({"max_tokens":100})", 1, false, R"({"max_tokens":100})"},
      {R"({"max_tokens":100})", 2, false, R"({"max_output_tokens":100})"},
      {R"({"max_tokens":100})", 3, false, R"({"max_completion_tokens":100})"},
      {R"({"max_tokens":100})", 4, false, R"({})"},
      {R"({"max_tokens":100})", 9, false, R"({"max_tokens":100})"},
      {R"({"temperature":0.2,"top_p":1.0,"top_k":5,"presence_penalty":-0.5,"frequency_penalty":0.0,
           "logit_bias":{"50256":-100},"stop_sequences":["a","b"],"seed":7,"parallel_tool_calls":false,
           "thinking":{"effort":"high"},"service_tier":"auto","timeout_ms":5,"extra_body":{"x":1}})",
       2, false,
       R"({"frequency_penalty":0.0,"logit_bias":{"50256":-100},"parallel_tool_calls":false,"presence_penalty":-0.5,)"
       R"("reasoning_effort":"high","service_tier":"auto","stop":["a","b"],"temperature":0.2,"top_p":1.0})"},
      {R"({"seed":7,"service_tier":"default"})", 2, true, R"({"seed":7,"service_tier":"default"})"},
      {R"({"stop_sequences":["a"],"seed":7})", 2, false, R"({})", false},
      {R"({"stop_sequences":["a"],"provider_options":{"stop":"x"}})", 2, false, R"({"stop":"x"})", false},
      {R"({"thinking":{"effort":""},"service_tier":"priority"})", 2, false, R"({"service_tier":"priority"})"},
      {R"({"temperature":0.2,"max_tokens":10,"provider_options":{"temperature":1,"max_output_tokens":null,"z":[1]}})",
       2, false, R"({"max_output_tokens":null,"temperature":1,"z":[1]})"},
      {R"({"temperature":0.2,"provider_options":"not an object"})", 2, false, R"({"temperature":0.2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto body = base::Json::object();
    settings::apply_common_settings_with_options(body, testing::settings(c.settings), c.token_field, c.include_seed,
                                                  c.include_stop);
    EXPECT_EQ(compact(body), c.body);
  }
}

TEST(CommonSettingsTest, NonFiniteFloatsBecomeNullAndWritesReplaceKeys) {
  model::ModelSettings s;
  s.temperature = std::numeric_limits<double>::quiet_NaN();
  s.top_p = std::numeric_limits<double>::infinity();
  s.presence_penalty = -std::numeric_limits<double>::infinity();
  s.max_tokens = 3;
  auto body = json(R"({"max_tokens":1,"keep":true})");
  settings::apply_common_settings_with_options(body, s, 0, false, true);
  EXPECT_EQ(compact(body), R"({"keep":true,"max_tokens":3,"presence_penalty":null,"temperature":null,"top_p":null})");
  EXPECT_TRUE(body["temperature"].is_null());
}

TEST(SchemaCleaningTest, RemovesTheSchemaKeywordFromEverySubschemaOfACopy) {
  const auto schema = json(R"({"$schema":"x","type":"object","properties":{"a":{"$schema":"y","type":"string"},
      "$schema":{"type":"integer"}},"items":[{"$schema":"z"}],"$defs":{"d":{"$schema":"w","const":"$schema"}}})");
  const auto before = compact(schema);
  EXPECT_EQ(compact(provider_tool_schema_without_meta(schema)),
            R"({"$defs":{"d":{"const":"$schema"}},"items":[{}],"properties":{"$schema":{"type":"integer"},)"
            R"("a":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(compact(schema), before);
}

TEST(SchemaCleaningTest, NamesAndDataCalledSchemaAreKept) {
  struct Case {
    const char* name;
    const char* schema;
    const char* expected;
  };
  const char* kData = R"({"const":{"$schema":1},"default":{"$schema":2},"enum":[{"$schema":3}],)"
                      R"("examples":[{"$schema":4}]})";
  const std::vector<Case> cases = {
      {"a property named $schema, required",
       R"({"properties":{"$schema":{"$schema":"m","type":"string"}},"required":["$schema"],"type":"object"})",
       R"({"properties":{"$schema":{"type":"string"}},"required":["$schema"],"type":"object"})"},
      {"pattern properties, definitions and dependent schemas are maps of names",
       R"({"definitions":{"$schema":{"$schema":"m"}},"dependentSchemas":{"$schema":{"not":{"$schema":"m"}}},)"
       R"("dependencies":{"$schema":["a"]},"patternProperties":{"$schema":{"$schema":"m"}}})",
       R"({"definitions":{"$schema":{}},"dependencies":{"$schema":["a"]},)"
       R"("dependentSchemas":{"$schema":{"not":{}}},"patternProperties":{"$schema":{}}})"},
      {"values that are data", kData, kData},
      {"subschemas of combinators, conditions and arrays",
       R"({"additionalProperties":{"$schema":"m"},"anyOf":[{"$schema":"m"},true],"if":{"$schema":"m"},)"
       R"("items":{"$schema":"m","properties":{"$schema":{"$schema":"m"}}},"prefixItems":[{"$schema":"m"}]})",
       R"({"additionalProperties":{},"anyOf":[{},true],"if":{},"items":{"properties":{"$schema":{}}},)"
       R"("prefixItems":[{}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(provider_tool_schema_without_meta(json(c.schema))), c.expected) << c.name;
  }
}

TEST(SchemaCleaningTest, DescriptionIsWrittenOnlyWhenNotBlank) {
  struct Case {
    std::optional<std::string> description;
    const char* object;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"description":"old"})"},
      {" \t", R"({"description":"old"})"},
      {"", R"({"description":"old"})"},
      {"  padded ", R"({"description":"  padded "})"},
  };
  for (const auto& c : cases) {
    auto object = json(R"({"description":"old"})");
    insert_nonempty_description(object, c.description);
    EXPECT_EQ(compact(object), c.object);
  }
}

}  // namespace
}  // namespace quorvantis::providers
