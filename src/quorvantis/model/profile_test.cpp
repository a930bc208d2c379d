#include "quorvantis/model/profile.hpp"

#include <gtest/gtest.h>

namespace quorvantis::model {
namespace {

using K = NativeToolKind;
using F = ProtocolFamily;
using N = MessageNormalization;

struct FamilyDefaults {
  F family;
  N normalization;
  std::set<K> tools;
  bool video, audio, document, thinking, drops_sampling;
  StructuredOutputMode output;
};

TEST(ModelProfile, FamilyDefaults) {
  const FamilyDefaults table[] = {
      {F::open_ai_chat_completions, N::merge_adjacent_same_role, {}, false, false, false, true,
       true, StructuredOutputMode::native_json_schema},
      {F::open_ai_responses, N::preserve_items,
       {K::web_search, K::code_execution, K::file_search, K::image_generation, K::mcp_server,
        K::tool_search},
       false, false, false, true, true, StructuredOutputMode::native_json_schema},
      {F::anthropic_messages, N::system_field, {}, false, false, true, true, true,
       StructuredOutputMode::native_json_schema},
      {F::gemini_generate_content, N::system_instruction, {K::code_execution, K::google_search},
       true, true, true, true, false, StructuredOutputMode::native_json_schema},
      {F::bedrock_converse, N::system_field, {}, false, false, true, false, false,
       StructuredOutputMode::output_tool},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(to_string(row.family));
    const ModelProfile p = ModelProfile::for_protocol(row.family);
    EXPECT_EQ(p.protocol_family, row.family);
    EXPECT_EQ(p.message_normalization, row.normalization);
    EXPECT_EQ(p.native_tool_kinds, row.tools);
    EXPECT_EQ(p.supports_video_input, row.video);
    EXPECT_EQ(p.supports_audio_input, row.audio);
    EXPECT_EQ(p.supports_document_input, row.document);
    EXPECT_EQ(p.supports_thinking, row.thinking);
    EXPECT_EQ(p.drops_sampling_with_thinking, row.drops_sampling);
    EXPECT_EQ(p.default_structured_output_mode, row.output);
    // Shared by every family.
    EXPECT_EQ(p.thinking_tags, default_thinking_tags());
    EXPECT_EQ(p.prompted_output_template, kPromptedOutputTemplate);
    EXPECT_TRUE(p.supports_image_input);
    EXPECT_FALSE(p.supports_image_output || p.supports_prompt_cache_key ||
                 p.supports_session_affinity || p.thinking_required ||
                 p.native_output_schema_instruction);
    EXPECT_FALSE(p.json_schema_transformer.has_value());
  }
}

TEST(ModelProfile, Texts) {
  EXPECT_EQ(default_thinking_tags(), (ThinkingTags{"<think>", "</think>"}));
  EXPECT_EQ(kPromptedOutputTemplate,
            "Always respond with a JSON object that matches this schema:\n\n"
            "{schema}\n\n"
            "Don't include any text or Markdown fencing before or after.");
  EXPECT_EQ(kPromptedOutputTemplate.size(), 130u);
  EXPECT_EQ(to_string(F::gemini_generate_content), "gemini_generate_content");
  EXPECT_EQ(to_string(N::wrap_inline_system), "wrap_inline_system");
  EXPECT_EQ(to_string(K::google_search), "google_search");
}

TEST(ModelProfile, NativeToolKindFromToolType) {
  const std::pair<const char*, std::optional<K>> table[] = {
      {"web_search", K::web_search},
      {"web_search_preview", K::web_search},
      {"code_execution", K::code_execution},
      {"code_interpreter", K::code_execution},
      {"file_search", K::file_search},
      {"image_generation", K::image_generation},
      {"mcp_server", K::mcp_server},
      {"tool_search", K::tool_search},
      {"google_search", K::google_search},
      {"Web_Search_Preview", std::nullopt},
      {"web_search ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, kind] : table) {
    EXPECT_EQ(native_tool_kind_from_tool_type(type), kind) << type;
  }
}

}  // namespace
}  // namespace quorvantis::model
