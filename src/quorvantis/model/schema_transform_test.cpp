#include "quorvantis/model/schema_transform.hpp"

#include <gtest/gtest.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "quorvantis/model/profile.hpp"

namespace quorvantis::model {
namespace {

using base::Json;

struct TransformCase {
  const char* name;
  const char* input;
  const char* expected;
};

const TransformCase kCases[] = {
    {"no definitions: unchanged",
     R"({"type":"object","properties":{"a":{"type":"string"}}})",
     R"({"type":"object","properties":{"a":{"type":"string"}}})"},
    {"bare reference becomes the definition",
     R"({"properties":{"p":{"$ref":"#/$defs/P"}},"$defs":{"P":{"type":"integer","minimum":1}}})",
     R"({"properties":{"p":{"type":"integer","minimum":1}}})"},
    {"members beside a reference win",
     R"({"properties":{"p":{"$ref":"#/$defs/P","description":"mine"}},
         "$defs":{"P":{"type":"string","description":"theirs"}}})",
     R"({"properties":{"p":{"type":"string","description":"mine"}}})"},
    {"foreign and missing references stay",
     R"({"properties":{"a":{"$ref":"#/components/schemas/A"},"b":{"$ref":"#/$defs/Missing"}},
         "$defs":{"P":{"type":"string"}}})",
     R"({"properties":{"a":{"$ref":"#/components/schemas/A"},"b":{"$ref":"#/$defs/Missing"}}})"},
    {"$defs supplies, both sections removed",
     R"({"properties":{"a":{"$ref":"#/definitions/X"}},
         "$defs":{"X":{"type":"string"}},"definitions":{"X":{"type":"number"}}})",
     R"({"properties":{"a":{"type":"string"}}})"},
    {"definitions used when $defs is absent",
     R"({"items":{"$ref":"#/definitions/X"},"definitions":{"X":{"type":"boolean"}}})",
     R"({"items":{"type":"boolean"}})"},
    {"a definition that is a reference is followed",
     R"({"properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"type":"null"}}})",
     R"({"properties":{"a":{"type":"null"}}})"},
    {"nested sections are removed",
     R"({"properties":{"a":{"type":"object","$defs":{"Y":{}},"properties":{}}},"$defs":{"Z":{}}})",
     R"({"properties":{"a":{"type":"object","properties":{}}}})"},
    {"a property named like a section is kept",
     R"({"type":"object","properties":{"definitions":{"$ref":"#/$defs/S"},"$defs":{"type":"integer"}},
         "$defs":{"S":{"type":"string"}}})",
     R"({"type":"object","properties":{"definitions":{"type":"string"},"$defs":{"type":"integer"}}})"},
    {"data is not rewritten",
     R"({"const":{"$ref":"#/$defs/S","definitions":1},"default":{"$ref":"#/$defs/S"},"$defs":{"S":{}}})",
     R"({"const":{"$ref":"#/$defs/S","definitions":1},"default":{"$ref":"#/$defs/S"}})"},
    {"a self reference terminates and keeps its definition",
     R"({"$ref":"#/$defs/Node","$defs":{"Node":{"type":"object",
         "properties":{"next":{"$ref":"#/$defs/Node"}}}}})",
     R"({"type":"object","properties":{"next":{"$ref":"#/$defs/Node"}},
         "$defs":{"Node":{"type":"object","properties":{"next":{"$ref":"#/$defs/Node"}}}}})"},
    {"mutual references keep every definition they need",
     R"({"properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{
         "A":{"properties":{"b":{"$ref":"#/$defs/B"}}},
         "B":{"properties":{"a":{"$ref":"#/definitions/A"}}},
         "Unused":{"type":"string"}}})",
     R"({"properties":{"a":{"properties":{"b":{"properties":{"a":{"$ref":"#/$defs/A"}}}}}},
         "$defs":{"A":{"properties":{"b":{"$ref":"#/$defs/B"}}},
                  "B":{"properties":{"a":{"$ref":"#/$defs/A"}}}}})"},
    {"a reference that only points to itself stays",
     R"({"properties":{"a":{"$ref":"#/$defs/L"}},"$defs":{"L":{"$ref":"#/$defs/L"}}})",
     R"({"properties":{"a":{"$ref":"#/$defs/L"}},"$defs":{"L":{"$ref":"#/$defs/L"}}})"},
    {"a pointer into a definition keeps that definition",
     R"({"properties":{"a":{"$ref":"#/$defs/A/properties/x"}},
         "$defs":{"A":{"properties":{"x":{"type":"integer"}}}}})",
     R"({"properties":{"a":{"$ref":"#/$defs/A/properties/x"}},
         "$defs":{"A":{"properties":{"x":{"type":"integer"}}}}})"},
};

TEST(InlineDefinitions, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inline_definitions(Json::parse(c.input)), Json::parse(c.expected));
  }
}

TEST(InlineDefinitions, NonObjectSchemasComeBackUnchanged) {
  for (const Json& schema : {Json(true), Json::array({1, 2}), Json("x"), Json()}) {
    EXPECT_EQ(inline_definitions(schema), schema);
  }
}

TEST(InlineDefinitions, TransformerUsesIt) {
  const JsonSchemaTransformer transformer;
  EXPECT_EQ(transformer.name(), "inline_definitions");
  EXPECT_EQ(transformer.transform_schema(Json::parse(kCases[1].input)),
            Json::parse(kCases[1].expected));
}

std::size_t count_nodes(const Json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const auto& member : value) count += count_nodes(member);
  }
  return count;
}

// Every "$ref" into the kept section names a kept definition.
void expect_no_dangling_refs(const Json& value, const Json& root) {
  if (value.is_object()) {
    if (auto ref = value.find("$ref"); ref != value.end() && ref->is_string()) {
      const std::string text = *ref;
      ASSERT_TRUE(text.starts_with("#/$defs/")) << text;
      EXPECT_TRUE(root.at("$defs").contains(text.substr(8))) << text;
    }
  }
  if (value.is_structured()) {
    for (const auto& member : value) expect_no_dangling_refs(member, root);
  }
}

TEST(InlineDefinitions, ExponentialChainsAreCapped) {
  // Each level refers to the next twice: full inlining would copy 2^40 subtrees.
  Json defs = Json::object();
  constexpr int kLevels = 40;
  for (int level = 0; level < kLevels; ++level) {
    const std::string next = "#/$defs/L" + std::to_string(level + 1);
    defs["L" + std::to_string(level)] = {
        {"type", "object"},
        {"properties", {{"left", {{"$ref", next}}}, {"right", {{"$ref", next}}}}}};
  }
  defs["L" + std::to_string(kLevels)] = {{"type", "string"}};
  const Json schema = {{"$ref", "#/$defs/L0"}, {"$defs", defs}};

  const Json out = inline_definitions(schema, 5'000);
  EXPECT_LT(count_nodes(out), 5'000 + count_nodes(schema));
  ASSERT_TRUE(out.contains("$defs"));
  expect_no_dangling_refs(out, out);
}

// Validation through an independent JSON Schema implementation.
bool valid(const Json& schema, const Json& instance) {
  valijson::Schema parsed;
  valijson::SchemaParser parser;
  valijson::adapters::NlohmannJsonAdapter schema_adapter(schema);
  parser.populateSchema(schema_adapter, parsed);
  valijson::Validator validator;
  valijson::adapters::NlohmannJsonAdapter instance_adapter(instance);
  return validator.validate(parsed, instance_adapter, nullptr);
}

struct ValidationCase {
  const char* name;
  const char* schema;
  std::vector<const char*> instances;
};

TEST(InlineDefinitions, ValidatesTheSameInstances) {
  const ValidationCase cases[] = {
      {"nested object definitions",
       R"({"type":"object","required":["user"],"properties":{
           "user":{"$ref":"#/$defs/User"},
           "tags":{"type":"array","items":{"$ref":"#/$defs/Tag"}}},
           "$defs":{
             "User":{"type":"object","required":["name"],"properties":{
               "name":{"type":"string","minLength":1},"address":{"$ref":"#/$defs/Address"}}},
             "Address":{"type":"object","properties":{"zip":{"type":"string","pattern":"^[0-9]{5}$"}},
                        "additionalProperties":false},
             "Tag":{"enum":["a","b"]}}})",
       {R"({"user":{"name":"x"}})", R"({"user":{"name":""}})", R"({})",
        R"({"user":{"name":"x","address":{"zip":"12345"}}})",
        R"({"user":{"name":"x","address":{"zip":"1234"}}})",
        R"({"user":{"name":"x","address":{"zip":"12345","street":"y"}}})",
        R"({"user":{"name":"x"},"tags":["a","b"]})", R"({"user":{"name":"x"},"tags":["c"]})"}},
      {"combinators and legacy definitions",
       R"({"anyOf":[{"$ref":"#/definitions/Num"},{"$ref":"#/definitions/Str"}],
           "definitions":{"Num":{"type":"number","maximum":10},"Str":{"type":"string","maxLength":2}}})",
       {"5", "11", R"("ab")", R"("abc")", "null", "[]"}},
      {"a property named definitions",
       R"({"type":"object","properties":{"definitions":{"$ref":"#/$defs/N"}},"required":["definitions"],
           "$defs":{"N":{"type":"integer"}}})",
       {R"({"definitions":1})", R"({"definitions":"x"})", R"({})"}},
      {"a recursive list",
       R"({"$ref":"#/$defs/Node","$defs":{"Node":{"type":"object","required":["v"],"properties":{
           "v":{"type":"integer"},"next":{"$ref":"#/$defs/Node"}}}}})",
       {R"({"v":1})", R"({"v":1,"next":{"v":2,"next":{"v":3}}})", R"({"v":1,"next":{"v":"x"}})",
        R"({"v":1,"next":{}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json schema = Json::parse(c.schema);
    const Json out = inline_definitions(schema);
    bool saw_valid = false;
    bool saw_invalid = false;
    for (const char* text : c.instances) {
      SCOPED_TRACE(text);
      const Json instance = Json::parse(text);
      const bool expected = valid(schema, instance);
      (expected ? saw_valid : saw_invalid) = true;
      EXPECT_EQ(valid(out, instance), expected);
    }
    EXPECT_TRUE(saw_valid && saw_invalid);
  }
}

}  // namespace
}  // namespace quorvantis::model
