#include "quorvantis/model/prepare_request.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "quorvantis/model/messages_testing.hpp"

namespace quorvantis::model {
namespace {

template <class T>
T read(std::string_view text) {
  auto value = base::from_json_text<T>(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message;
  return value.value_or(T{});
}

using test_support::write_messages;

constexpr std::string_view kUserHi = R"({"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]})";

struct PrepareCase {
  std::string name{};
  ProtocolFamily family = ProtocolFamily::open_ai_chat_completions;
  std::function<void(ModelProfile&)> tweak{};
  std::string default_settings{};  // empty: none
  std::string settings{};          // empty: none
  std::string params = "{}";
  std::string messages = "[" + std::string(kUserHi) + "]";
  std::string adaptations = "{}";
  OutputMode mode = OutputMode::text;
  std::string expected_params{};      // empty: not checked
  std::string expected_messages{};    // empty: the input
  std::string expected_normalized{};  // empty: the prepared messages, shared
};

const std::string kSchemaInstruction =
    R"(Always respond with a JSON object that matches this schema:\n\n{\"type\":\"object\"}\n\n)"
    R"(Don't include any text or Markdown fencing before or after.)";

std::vector<PrepareCase> cases() {
  std::vector<PrepareCase> c;
  c.push_back({.name = "nothing set", .expected_params = R"({"output_mode":"text","http":{}})"});
  c.push_back({.name = "schema on a native-schema profile",
               .params = R"({"output_schema":{"type":"object"}})",
               .mode = OutputMode::native_json_schema,
               .expected_params = R"({"output_schema":{"type":"object"},"output_mode":"native_json_schema","http":{}})"});
  c.push_back({.name = "schema on bedrock uses the output tool",
               .family = ProtocolFamily::bedrock_converse,
               .params = R"({"output_schema":{"type":"object"},"output_mode":"auto"})",
               .mode = OutputMode::tool});
  c.push_back({.name = "prompted with schema adds and attaches the instruction",
               .family = ProtocolFamily::open_ai_responses,
               .params = R"({"output_schema":{"type":"object"},"output_mode":"prompted"})",
               .mode = OutputMode::prompted,
               .expected_params = R"({"output_schema":{"type":"object"},"output_mode":"prompted","instructions":[{"text":")" +
                                  kSchemaInstruction +
                                  R"(","metadata":{"quorvantis_instruction_origin":"prompted_output"}}],"http":{}})",
               .expected_messages = R"([{"kind":"request","parts":[{"kind":"instruction","text":")" + kSchemaInstruction +
                                    R"(","metadata":{"quorvantis_instruction_dynamic":false,"quorvantis_instruction_origin":"prompted_output"}},)"
                                    R"({"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])"});
  c.push_back({.name = "prompted without schema adds nothing",
               .family = ProtocolFamily::open_ai_responses,
               .params = R"({"output_mode":"prompted"})",
               .mode = OutputMode::prompted,
               .expected_params = R"({"output_mode":"prompted","http":{}})"});
  c.push_back({.name = "native schema instruction holds the whole schema",
               .family = ProtocolFamily::open_ai_responses,
               .tweak = [](ModelProfile& p) { p.native_output_schema_instruction = true; },
               .params = R"({"output_schema":{"name":"out","schema":{"type":"object"}}})",
               .mode = OutputMode::native_json_schema,
               .expected_params =
                   R"({"output_schema":{"name":"out","schema":{"type":"object"}},"output_mode":"native_json_schema",)"
                   R"("instructions":[{"text":"Always respond with a JSON object that matches this schema:\n\n)"
                   R"({\"name\":\"out\",\"schema\":{\"type\":\"object\"}}\n\nDon't include any text or Markdown fencing )"
                   R"(before or after.","metadata":{"quorvantis_instruction_origin":"native_output_schema"}}],"http":{}})",
               .expected_messages =
                   R"([{"kind":"request","parts":[{"kind":"instruction","text":"Always respond with a JSON object that )"
                   R"(matches this schema:\n\n{\"name\":\"out\",\"schema\":{\"type\":\"object\"}}\n\nDon't include any )"
                   R"(text or Markdown fencing before or after.","metadata":{"quorvantis_instruction_dynamic":false,)"
                   R"("quorvantis_instruction_origin":"native_output_schema"}},)"
                   R"({"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])"});
  c.push_back({.name = "tool_or_text keeps a false text permission",
               .params = R"({"output_schema":{},"output_mode":"tool_or_text","allow_text_output":false})",
               .mode = OutputMode::tool_or_text,
               .expected_params = R"({"output_schema":{},"output_mode":"tool_or_text","allow_text_output":false,"http":{}})"});
  c.push_back({.name = "tool_or_text allows text when unset",
               .params = R"({"output_schema":{},"output_mode":"tool_or_text"})",
               .mode = OutputMode::tool_or_text,
               .expected_params = R"({"output_schema":{},"output_mode":"tool_or_text","allow_text_output":true,"http":{}})"});
  c.push_back({.name = "tool_or_text without schema is text",
               .params = R"({"output_mode":"tool_or_text"})",
               .expected_params = R"({"output_mode":"text","http":{}})"});
  c.push_back({.name = "image on a profile without image output falls back",
               .params = R"({"output_mode":"image","allow_image_output":true})",
               .adaptations = R"({"image_output_fallback":{"protocol":"open_ai_chat_completions",)"
                              R"("reason":"unsupported_by_model_profile","requested":"image","selected":"text"}})",
               .expected_params = R"({"output_mode":"text","allow_text_output":true,"allow_image_output":false,"http":{}})"});
  c.push_back({.name = "image adds the image generation tool",
               .family = ProtocolFamily::open_ai_responses,
               .tweak = [](ModelProfile& p) { p.supports_image_output = true; },
               .params = R"({"output_mode":"image"})",
               .adaptations = R"({"image_generation_tool_added":true})",
               .mode = OutputMode::image,
               .expected_params = R"({"native_tools":[{"tool_type":"image_generation"}],"output_mode":"image",)"
                                  R"("allow_image_output":true,"http":{}})"});
  c.push_back({.name = "image keeps an existing image generation tool",
               .family = ProtocolFamily::open_ai_responses,
               .tweak = [](ModelProfile& p) { p.supports_image_output = true; },
               .params = R"({"output_mode":"image","allow_image_output":false,"native_tools":[{"tool_type":"image_generation","config":{"size":"1024"}}]})",
               .mode = OutputMode::image,
               .expected_params = R"({"native_tools":[{"tool_type":"image_generation","config":{"size":"1024"}}],)"
                                  R"("output_mode":"image","allow_image_output":false,"http":{}})"});
  c.push_back({.name = "tool choice none removes every tool",
               .settings = R"({"tool_choice":{"kind":"none"}})",
               .params = R"({"tools":[{"name":"a","parameters":{}},{"name":"b","parameters":{}},{"name":"c","parameters":{}}]})",
               .adaptations = R"({"function_tools_filtered":3})",
               .expected_params = R"({"output_mode":"text","http":{}})"});
  c.push_back({.name = "tool choice none without tools records nothing", .settings = R"({"tool_choice":{"kind":"none"}})"});
  c.push_back({.name = "default tool choice names the tools kept, in their order",
               .default_settings = R"({"tool_choice":{"kind":"tools","names":["c","b"]}})",
               .settings = R"({"temperature":0.5})",
               .params = R"({"tools":[{"name":"a","parameters":{}},{"name":"b","parameters":{}},{"name":"c","parameters":{}},{"name":"B","parameters":{}}]})",
               .adaptations = R"({"function_tools_filtered":2})",
               .expected_params = R"({"tools":[{"name":"b","parameters":{}},{"name":"c","parameters":{}}],"output_mode":"text","http":{}})"});
  c.push_back({.name = "tool_or_output keeps its function tools",
               .settings = R"({"tool_choice":{"kind":"tool_or_output","function_tools":["a"]}})",
               .params = R"({"tools":[{"name":"a","parameters":{}},{"name":"b","parameters":{}}]})",
               .adaptations = R"({"function_tools_filtered":1})"});
  c.push_back({.name = "tool choice of one tool keeps every tool",
               .settings = R"({"tool_choice":{"kind":"tool","name":"a"}})",
               .params = R"({"tools":[{"name":"a","parameters":{}},{"name":"b","parameters":{}}]})"});
  c.push_back({.name = "native tools filtered then deduplicated",
               .family = ProtocolFamily::open_ai_responses,
               .params = R"({"native_tools":[{"tool_type":"web_search","config":{"a":1,"b":2}},{"tool_type":"telepathy"},)"
                         R"({"tool_type":"google_search"},{"tool_type":"web_search","config":{"b":2,"a":1}},)"
                         R"({"tool_type":"web_search","config":{"a":2}},{"tool_type":"web_search_preview"}]})",
               .adaptations = R"({"native_tools_deduplicated":1,"native_tools_filtered":2})",
               .expected_params = R"({"native_tools":[{"tool_type":"web_search","config":{"a":1,"b":2}},)"
                                  R"({"tool_type":"web_search","config":{"a":2}},{"tool_type":"web_search_preview"}],)"
                                  R"("output_mode":"text","http":{}})"});
  c.push_back({.name = "unknown native tool removed even with every kind supported",
               .tweak = [](ModelProfile& p) {
                 p.native_tool_kinds = {NativeToolKind::web_search,       NativeToolKind::code_execution,
                                        NativeToolKind::file_search,      NativeToolKind::image_generation,
                                        NativeToolKind::mcp_server,       NativeToolKind::tool_search,
                                        NativeToolKind::google_search};
               },
               .params = R"({"native_tools":[{"tool_type":"Web_Search"},{"tool_type":"code_interpreter"}]})",
               .adaptations = R"({"native_tools_filtered":1})"});
  c.push_back({.name = "schema transformer inlines tool and output schema definitions",
               .tweak = [](ModelProfile& p) { p.json_schema_transformer = JsonSchemaTransformer{}; },
               .params = R"({"tools":[{"name":"a","parameters":{"$defs":{"P":{"type":"string"}},"properties":{"x":{"$ref":"#/$defs/P"}}},)"
                         R"("return_schema":{"$defs":{"R":{}},"$ref":"#/$defs/R"}}],)"
                         R"("output_schema":{"name":"o","schema":{"definitions":{"Q":{"type":"integer"}},"items":{"$ref":"#/definitions/Q"}}},)"
                         R"("output_mode":"native_json_schema"})",
               .adaptations = R"({"json_schema_transformer":"inline_definitions"})",
               .mode = OutputMode::native_json_schema,
               .expected_params = R"({"tools":[{"name":"a","parameters":{"properties":{"x":{"type":"string"}}},)"
                                  R"("return_schema":{"$defs":{"R":{}},"$ref":"#/$defs/R"}}],)"
                                  R"("output_schema":{"name":"o","schema":{"items":{"type":"integer"}}},)"
                                  R"("output_mode":"native_json_schema","http":{}})"});
  c.push_back({.name = "schema transformer is recorded without definitions",
               .tweak = [](ModelProfile& p) { p.json_schema_transformer = JsonSchemaTransformer{}; },
               .params = R"({"output_schema":{"$defs":{"Q":{"type":"integer"}},"$ref":"#/$defs/Q"}})",
               .adaptations = R"({"json_schema_transformer":"inline_definitions"})",
               .mode = OutputMode::native_json_schema,
               .expected_params = R"({"output_schema":{"type":"integer"},"output_mode":"native_json_schema","http":{}})"});
  c.push_back({.name = "thinking from settings on a thinking profile",
               .settings = R"({"thinking":{"effort":"high"}})",
               .expected_params = R"({"output_mode":"text","thinking":{"effort":"high"},"http":{}})"});
  c.push_back({.name = "thinking of the parameters wins",
               .settings = R"({"thinking":{"effort":"high"}})",
               .params = R"({"thinking":{"effort":"low"}})",
               .expected_params = R"({"output_mode":"text","thinking":{"effort":"low"},"http":{}})"});
  c.push_back({.name = "thinking not copied without thinking support",
               .family = ProtocolFamily::bedrock_converse,
               .settings = R"({"thinking":{"effort":"high"}})",
               .expected_params = R"({"output_mode":"text","http":{}})"});
  c.push_back({.name = "thinking required keeps thinking",
               .family = ProtocolFamily::bedrock_converse,
               .tweak = [](ModelProfile& p) { p.thinking_required = true; },
               .settings = R"({"thinking":{"effort":"high"}})",
               .expected_params = R"({"output_mode":"text","thinking":{"effort":"high"},"http":{}})"});

  const std::string attached =
      R"([{"kind":"request","parts":[{"kind":"instruction","text":"Be brief","metadata":{"quorvantis_instruction_dynamic":false}},)"
      R"({"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";
  const std::string lifted =
      R"([{"kind":"request","parts":[{"kind":"instruction","text":"Be brief","metadata":{"quorvantis_instruction_dynamic":false}}],)"
      R"("metadata":{"quorvantis_instruction_origin":"lifted_system"}},)" + std::string(kUserHi) + "]";
  c.push_back({.name = "system field lifts the attached instruction",
               .family = ProtocolFamily::anthropic_messages,
               .params = R"({"instructions":[{"text":"Be brief"}]})",
               .adaptations = R"({"message_normalization":"system_field"})",
               .expected_messages = attached,
               .expected_normalized = lifted});
  c.push_back({.name = "system instruction lifts the attached instruction",
               .family = ProtocolFamily::gemini_generate_content,
               .params = R"({"instructions":[{"text":"Be brief"}]})",
               .adaptations = R"({"message_normalization":"system_instruction"})",
               .expected_messages = attached,
               .expected_normalized = lifted});
  c.push_back({.name = "wrap inline system",
               .tweak = [](ModelProfile& p) { p.message_normalization = MessageNormalization::wrap_inline_system; },
               .params = R"({"instructions":[{"text":"Be brief"}]})",
               .adaptations = R"({"message_normalization":"wrap_inline_system"})",
               .expected_messages = attached,
               .expected_normalized =
                   R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"<system>Be brief</system>"}],)"
                   R"("metadata":{"quorvantis_instruction_dynamic":false}},)"
                   R"({"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])"});
  c.push_back({.name = "merge adjacent requests",
               .messages = "[" + std::string(kUserHi) + "," + std::string(kUserHi) + "]",
               .adaptations = R"({"message_normalization":"merge_adjacent_same_role"})",
               .expected_normalized = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]},)"
                                      R"({"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])"});
  c.push_back({.name = "instruction already in the history is not attached again",
               .family = ProtocolFamily::open_ai_responses,
               .params = R"({"instructions":[{"text":"Be brief"}]})",
               .messages = attached});
  return c;
}

TEST(PrepareModelRequestTest, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ModelProfile profile = ModelProfile::for_protocol(c.family);
    if (c.tweak) c.tweak(profile);
    std::optional<ModelSettings> defaults;
    if (!c.default_settings.empty()) defaults = read<ModelSettings>(c.default_settings);
    std::optional<ModelSettings> settings;
    if (!c.settings.empty()) settings = read<ModelSettings>(c.settings);
    auto params = read<ModelRequestParameters>(c.params);
    auto messages = read<std::vector<ModelMessage>>(c.messages);

    // Both entry points give the same request.
    auto shared = std::make_shared<const MessageList>(messages);
    PreparedModelRequest from_shared = prepare_model_request(shared, defaults, settings, params, profile);
    PreparedModelRequest prepared = prepare_model_request(messages, defaults, settings, params, profile);

    for (const PreparedModelRequest* p : {&prepared, &from_shared}) {
      EXPECT_EQ(base::dump_json(p->adaptations), c.adaptations);
      EXPECT_EQ(p->output_mode, c.mode);
      EXPECT_EQ(p->params.output_mode, c.mode);
      if (!c.expected_params.empty()) {
        EXPECT_EQ(base::to_json_text(p->params), c.expected_params);
      }
      EXPECT_EQ(p->thinking, p->params.thinking);
      EXPECT_EQ(p->profile, profile);
      EXPECT_EQ(write_messages(*p->messages),
                c.expected_messages.empty() ? write_messages(messages) : c.expected_messages);
      if (c.expected_normalized.empty()) {
        EXPECT_EQ(p->normalized_messages, p->messages);  // shared, not copied
      } else {
        EXPECT_EQ(write_messages(*p->normalized_messages), c.expected_normalized);
      }
    }
    // An unchanged history stays the caller's list.
    if (c.expected_messages.empty()) {
      EXPECT_EQ(from_shared.messages, shared);
    }
  }
}

TEST(PrepareModelRequestTest, SettingsLayering) {
  ModelProfile profile = ModelProfile::for_protocol(ProtocolFamily::open_ai_chat_completions);
  auto prepare = [&](std::optional<ModelSettings> defaults, std::optional<ModelSettings> settings) {
    return prepare_model_request(MessageList{}, defaults, std::move(settings), {}, profile).settings;
  };
  ModelSettings base = read<ModelSettings>(R"({"temperature":0.5,"max_tokens":10})");
  ModelSettings overlay = read<ModelSettings>(R"({"temperature":0.9})");
  EXPECT_EQ(prepare(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(prepare(std::nullopt, overlay), overlay);
  EXPECT_EQ(prepare(base, std::nullopt), base);
  EXPECT_EQ(prepare(base, overlay), read<ModelSettings>(R"({"temperature":0.9,"max_tokens":10})"));
}

TEST(PrepareModelRequestTest, WithThinkingFromParamsCopiesTheParameters) {
  PreparedModelRequest prepared;
  prepared.params.thinking = read<ThinkingSettings>(R"({"effort":"medium"})");
  prepared = std::move(prepared).with_thinking_from_params();
  EXPECT_EQ(prepared.thinking, prepared.params.thinking);
}

}  // namespace
}  // namespace quorvantis::model
