#include "quorvantis/model_client/output_schema.hpp"

#include <gtest/gtest.h>

namespace quorvantis::model_client::output_schema {
namespace {

using base::Json;
using model::OutputMode;
using model::ProtocolFamily;

TEST(ApplyOutputSchema, MembersPerFamilyAndMode) {
  const Json named = {{"name", "answer"}, {"schema", {{"type", "object"}}}};
  const Json bare = {{"type", "object"}};
  // The request form of a named schema: "description" is null when the schema has none.
  const Json named_strict = {{"name", "answer"}, {"schema", {{"type", "object"}}}, {"strict", true}};
  Json undescribed = named_strict;
  undescribed["description"] = nullptr;
  Json described = named_strict;
  described["description"] = "The answer.";
  struct Case {
    const char* name;
    ProtocolFamily family;
    OutputMode mode;
    std::optional<Json> schema;
    Json body;
    Json expected;
  };
  const Json base = {{"model", "m"}};
  auto with = [&](Json members) {
    Json out = base;
    for (auto& [key, value] : members.items()) out[key] = value;
    return out;
  };
  const std::vector<Case> cases = {
      {"chat object", ProtocolFamily::open_ai_chat_completions, OutputMode::native_json_object, std::nullopt,
       with({{"response_format", "old"}}), with({{"response_format", {{"type", "json_object"}}}})},
      {"chat schema replaces", ProtocolFamily::open_ai_chat_completions, OutputMode::native_json_schema, named,
       with({{"response_format", {{"type", "text"}}}}),
       with({{"response_format", {{"type", "json_schema"}, {"json_schema", named}}}})},
      {"chat schema drops a null description", ProtocolFamily::open_ai_chat_completions,
       OutputMode::native_json_schema, undescribed, base,
       with({{"response_format", {{"type", "json_schema"}, {"json_schema", named_strict}}}})},
      {"chat schema keeps a description", ProtocolFamily::open_ai_chat_completions, OutputMode::native_json_schema,
       described, base, with({{"response_format", {{"type", "json_schema"}, {"json_schema", described}}}})},
      {"chat schema without one", ProtocolFamily::open_ai_chat_completions, OutputMode::native_json_schema,
       std::nullopt, base, base},
      {"chat tool mode", ProtocolFamily::open_ai_chat_completions, OutputMode::tool, named, base, base},
      {"responses object keeps text members", ProtocolFamily::open_ai_responses, OutputMode::native_json_object,
       std::nullopt, with({{"text", {{"verbosity", "low"}}}}),
       with({{"text", {{"format", {{"type", "json_object"}}}, {"verbosity", "low"}}}})},
      {"responses named schema", ProtocolFamily::open_ai_responses, OutputMode::native_json_schema, named,
       with({{"text", {{"verbosity", "low"}}}}),
       with({{"text",
              {{"format", {{"name", "answer"}, {"schema", {{"type", "object"}}}, {"strict", true}, {"type", "json_schema"}}},
               {"verbosity", "low"}}}})},
      {"responses bare schema", ProtocolFamily::open_ai_responses, OutputMode::native_json_schema, bare, base,
       with({{"text", {{"format", {{"name", "output"}, {"schema", bare}, {"strict", true}, {"type", "json_schema"}}}}}})},
      {"responses strict false", ProtocolFamily::open_ai_responses, OutputMode::native_json_schema,
       Json{{"schema", bare}, {"strict", false}}, base,
       with({{"text", {{"format", {{"name", "output"}, {"schema", bare}, {"strict", false}, {"type", "json_schema"}}}}}})},
      {"responses strict not a boolean", ProtocolFamily::open_ai_responses, OutputMode::native_json_schema,
       Json{{"schema", bare}, {"strict", "no"}, {"name", 3}}, base,
       with({{"text", {{"format", {{"name", "output"}, {"schema", bare}, {"strict", true}, {"type", "json_schema"}}}}}})},
      {"responses text not an object", ProtocolFamily::open_ai_responses, OutputMode::native_json_schema, named,
       with({{"text", "plain"}}), with({{"text", "plain"}})},
      {"responses prompted", ProtocolFamily::open_ai_responses, OutputMode::prompted, named, base, base},
      {"anthropic object", ProtocolFamily::anthropic_messages, OutputMode::native_json_object, named, base, base},
      {"anthropic schema", ProtocolFamily::anthropic_messages, OutputMode::native_json_schema, named,
       with({{"output_config", {{"effort", "high"}}}}),
       with({{"output_config", {{"effort", "high"}, {"format", {{"schema", {{"type", "object"}}}, {"type", "json_schema"}}}}}})},
      {"anthropic without schema", ProtocolFamily::anthropic_messages, OutputMode::native_json_schema, std::nullopt,
       base, base},
      {"anthropic text mode", ProtocolFamily::anthropic_messages, OutputMode::text, named, base, base},
      {"gemini object", ProtocolFamily::gemini_generate_content, OutputMode::native_json_object, named, base,
       with({{"generationConfig", {{"responseMimeType", "application/json"}}}})},
      {"gemini schema", ProtocolFamily::gemini_generate_content, OutputMode::native_json_schema, named,
       with({{"generationConfig", {{"temperature", 0.5}}}}),
       with({{"generationConfig",
              {{"responseMimeType", "application/json"}, {"responseSchema", {{"type", "object"}}}, {"temperature", 0.5}}}})},
      {"gemini schema mode without one", ProtocolFamily::gemini_generate_content, OutputMode::native_json_schema,
       std::nullopt, base, with({{"generationConfig", {{"responseMimeType", "application/json"}}}})},
      {"gemini config not an object", ProtocolFamily::gemini_generate_content, OutputMode::native_json_object,
       std::nullopt, with({{"generationConfig", 1}}), with({{"generationConfig", 1}})},
      {"gemini auto", ProtocolFamily::gemini_generate_content, OutputMode::auto_, named, base, base},
      {"bedrock schema", ProtocolFamily::bedrock_converse, OutputMode::native_json_schema, named, base, base},
      {"bedrock object", ProtocolFamily::bedrock_converse, OutputMode::native_json_object, named, base, base},
      {"bedrock tool_or_text", ProtocolFamily::bedrock_converse, OutputMode::tool_or_text, named, base, base},
  };
  for (const auto& c : cases) {
    model::PreparedModelRequest prepared;
    prepared.output_mode = c.mode;
    prepared.params.output_schema = c.schema;
    Json body = c.body;
    apply_output_schema(body, model::ModelProfile::for_protocol(c.family), prepared);
    EXPECT_EQ(body, c.expected) << c.name;
  }
  // A body that is no object is left alone.
  model::PreparedModelRequest prepared;
  prepared.output_mode = OutputMode::native_json_object;
  Json list = Json::array();
  apply_output_schema(list, model::ModelProfile::for_protocol(ProtocolFamily::open_ai_chat_completions), prepared);
  EXPECT_EQ(list, Json::array());
}

}  // namespace
}  // namespace quorvantis::model_client::output_schema
