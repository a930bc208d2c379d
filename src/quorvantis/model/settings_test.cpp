#include "quorvantis/model/settings.hpp"

#include <gtest/gtest.h>

namespace quorvantis::model {
namespace {

using base::Json;

// Reads and writes back; the written value is compared as sorted JSON.
Json round_trip(const char* text) {
  auto settings = model_settings_from_json_text(text);
  EXPECT_TRUE(settings.has_value()) << text << ": " << settings.error().display();
  return to_json(settings.value_or(ModelSettings{}));
}

TEST(ModelSettingsJson, EmptyObjectIsTheDefault) {
  EXPECT_EQ(model_settings_from_json_text("{}").value(), ModelSettings{});
  EXPECT_EQ(to_json(ModelSettings{}).dump(), "{}");
  EXPECT_TRUE(ModelSettings{}.provider_settings.is_empty());
}

TEST(ModelSettingsJson, EveryFieldRoundTrips) {
  const char* full = R"({
    "max_tokens":4096,"temperature":0.25,"top_p":1.0,"top_k":40,"timeout_ms":18446744073709551615,
    "parallel_tool_calls":false,"tool_choice":{"kind":"tool_or_output","function_tools":["a","b"]},
    "seed":42,"stop_sequences":["\n\n"],"presence_penalty":-0.5,"frequency_penalty":0.5,
    "logit_bias":{"50256":-100,"7":3},
    "thinking":{"effort":"high","budget_tokens":1024,"mode":"adaptive","include_thoughts":true,"summary":"auto"},
    "service_tier":"priority",
    "provider_replay":{"previous_response_id":"resp_1","conversation_id":"conv","send_item_ids":true,
                       "include_encrypted_reasoning":false},
    "provider_settings":{
      "openai_chat":{"user":"u","store":true,"logprobs":true,"top_logprobs":5,"prediction":{"type":"content"},
                     "prompt_cache_key":"k","prompt_cache_retention":"24h",
                     "prompt_cache_options":{"mode":"explicit","ttl":"30m"}},
      "openai_responses":{"store":false,"user":"u","truncation":"auto","text_verbosity":"low",
                          "context_management":[1],"include":["reasoning.encrypted_content"],
                          "prompt_cache_key":"k","prompt_cache_retention":"in_memory",
                          "prompt_cache_options":{"mode":"implicit"},"stream_transport":"web_socket"},
      "anthropic":{"metadata":{"user_id":"x"},"betas":["b1"],"context_management":{"edits":[]},
                   "container":"c","service_tier":"standard_only"},
      "google":{"safety_settings":[],"cached_content":"cc","labels":{"a":"b"},"response_logprobs":true,
                "logprobs":2,"service_tier":"flex","cloud_service_tier":"pt_then_priority"},
      "bedrock":{"guardrail_config":{"g":1},"performance_config":{"latency":"optimized"},
                 "request_metadata":{"r":"1"},"additional_model_response_field_paths":["/x"],
                 "prompt_variables":{"v":{"text":"t"}},"additional_model_request_fields":{"f":true},
                 "inference_profile":"arn"},
      "codex":{"session_id":"s","thread_id":"t"},
      "gateway":{"x_session_id":"g","extra_headers":{"X-Gw":"1"}}},
    "provider_options":"anything",
    "extra_headers":{"X-Trace":"abc"},
    "extra_body":{"nested":{"z":1,"a":[null]}}
  })";
  EXPECT_EQ(round_trip(full), Json::parse(full));
}

TEST(ModelSettingsJson, WrittenKeysAreSorted) {
  const auto settings =
      model_settings_from_json_text(R"({"top_k":1,"max_tokens":2,"extra_body":{"b":1,"a":2}})");
  EXPECT_EQ(to_json(settings.value()).dump(),
            R"({"extra_body":{"a":2,"b":1},"max_tokens":2,"top_k":1})");
}

TEST(ModelSettingsJson, EdgeCasesReadAndWriteBack) {
  const std::pair<const char*, const char*> table[] = {
      // An empty block still counts as present.
      {R"({"provider_settings":{"openai_chat":{}}})", R"({"provider_settings":{"openai_chat":{}}})"},
      {R"({"provider_settings":{}})", "{}"},
      {R"({"stop_sequences":[],"logit_bias":{},"extra_headers":{},"extra_body":{}})", "{}"},
      {R"({"logit_bias":{"12":-7}})", R"({"logit_bias":{"12":-7}})"},
      {R"({"thinking":{"effort":"low"}})", R"({"thinking":{"effort":"low"}})"},
      {R"({"service_tier":null,"provider_options":null,"seed":null})", "{}"},
      {R"({"tool_choice":{"kind":"auto"}})", R"({"tool_choice":{"kind":"auto"}})"},
      {R"({"tool_choice":{"kind":"tool","name":"search","extra":1}})",
       R"({"tool_choice":{"kind":"tool","name":"search"}})"},
      {R"({"unknown_key":1,"max_tokens":3})", R"({"max_tokens":3})"},
      {R"({"provider_settings":{"gateway":{"extra_headers":{}}}})",
       R"({"provider_settings":{"gateway":{}}})"},
  };
  for (const auto& [input, written] : table) {
    EXPECT_EQ(round_trip(input), Json::parse(written)) << input;
  }
}

TEST(ModelSettingsJson, ReadErrors) {
  const std::pair<const char*, const char*> table[] = {
      {R"({"thinking":{"budget_tokens":100}})", "missing field `effort`"},
      {R"({"tool_choice":"auto"})",
       R"(invalid type: string "auto", expected internally tagged enum ToolChoice)"},
      {R"({"tool_choice":3})", "invalid type: integer `3`, expected internally tagged enum ToolChoice"},
      {R"({"tool_choice":{"kind":"tool"}})", "missing field `name`"},
      {R"({"tool_choice":{"kind":"tools"}})", "missing field `names`"},
      {R"({"tool_choice":{"kind":"tool_or_output"}})", "missing field `function_tools`"},
      {R"({"tool_choice":{"kind":"any"}})",
       "unknown variant `any`, expected one of `auto`, `none`, `required`, `tools`, "
       "`tool_or_output`, `tool`"},
      {R"({"service_tier":"Auto"})",
       "unknown variant `Auto`, expected one of `auto`, `default`, `flex`, `priority`"},
      {R"({"service_tier":{"auto":null}})", "invalid type: map, expected enum ServiceTier"},
      {R"({"provider_settings":{"openai_chat":{"prompt_cache_options":{"ttl":"30m"}}}})",
       "missing field `mode`"},
      {R"({"provider_settings":{"openai_chat":{"prompt_cache_options":{"mode":"implicit","ttl":"1h"}}}})",
       "unknown variant `1h`, expected `30m`"},
      {R"({"provider_settings":{"openai_responses":{"stream_transport":"websocket"}}})",
       "unknown variant `websocket`, expected one of `http`, `web_socket`, `auto`"},
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"top_k":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"temperature":"hot"})", R"(invalid type: string "hot", expected f64)"},
      {R"({"stop_sequences":"END"})", R"(invalid type: string "END", expected a sequence)"},
      {R"({"extra_body":[1]})", "invalid type: sequence, expected a map"},
      {R"({"max_tokens":1,"max_tokens":2})", "duplicate field `max_tokens`"},
  };
  for (const auto& [input, message] : table) {
    const auto read = model_settings_from_json_text(input);
    ASSERT_FALSE(read.has_value()) << input;
    EXPECT_EQ(read.error().display(), message) << input;
  }
}

TEST(ModelSettingsJson, ToolChoiceVariantsReadAsTheirTypes) {
  const auto settings =
      model_settings_from_json(Json::parse(R"({"tool_choice":{"kind":"tools","names":["a"]}})"));
  ASSERT_TRUE(settings && settings->tool_choice);
  const auto* tools = std::get_if<ToolChoiceTools>(&settings->tool_choice->variant());
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->names, std::vector<std::string>{"a"});
}

TEST(ModelSettings, ThinkingIsOn) {
  const auto thinking = [](const char* effort, std::optional<std::string> mode) {
    ThinkingSettings t;
    t.effort = effort;
    t.mode = std::move(mode);
    return std::optional<ThinkingSettings>(t);
  };
  EXPECT_FALSE(thinking_is_on(std::nullopt));
  EXPECT_TRUE(thinking_is_on(thinking("high", std::nullopt)));
  EXPECT_TRUE(thinking_is_on(thinking("low", "adaptive")));
  EXPECT_FALSE(thinking_is_on(thinking("", std::nullopt)));
  EXPECT_FALSE(thinking_is_on(thinking("none", std::nullopt)));
  EXPECT_FALSE(thinking_is_on(thinking("high", "disabled")));
  EXPECT_FALSE(thinking_is_on(thinking("off", "adaptive")));
}

}  // namespace
}  // namespace quorvantis::model
