#include "quorvantis/model/model_presets.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace quorvantis::model {
namespace {

using F = ProtocolFamily;

struct Expected {
  F family;
  std::uint32_t context_window;
  bool image_output, image_input, video_input, audio_input, document_input, prompt_cache_key,
      thinking_required;
};

// The named models' capabilities as published, checked against the rules the presets apply.
const std::map<std::string_view, Expected> kExpected{
    {"claude_200k", {F::anthropic_messages, 200000, 0, 1, 0, 0, 1, 0, 0}},
    {"claude_400k", {F::anthropic_messages, 400000, 0, 1, 0, 0, 1, 0, 0}},
    {"claude_1m", {F::anthropic_messages, 1000000, 0, 1, 0, 0, 1, 0, 0}},
    {"gpt5_270k", {F::open_ai_responses, 270000, 1, 1, 0, 0, 0, 1, 0}},
    {"gpt5_350k", {F::open_ai_responses, 350000, 1, 1, 0, 0, 0, 1, 0}},
    {"gpt5_1m", {F::open_ai_responses, 922000, 1, 1, 0, 0, 0, 1, 0}},
    {"deepseek_v4_400k", {F::open_ai_chat_completions, 400000, 0, 0, 0, 0, 0, 0, 0}},
    {"deepseek_v4_1m", {F::open_ai_chat_completions, 1000000, 0, 0, 0, 0, 0, 0, 0}},
    {"grok_4_5_500k", {F::open_ai_responses, 500000, 0, 1, 0, 0, 0, 0, 1}},
    {"mimo_v2_5_1m", {F::open_ai_chat_completions, 1000000, 0, 0, 0, 0, 0, 0, 0}},
    {"mimo_v2_5_pro_1m", {F::open_ai_chat_completions, 1000000, 0, 0, 0, 0, 0, 0, 0}},
    {"gemini_200k", {F::gemini_generate_content, 200000, 0, 1, 1, 1, 1, 0, 0}},
    {"gemini_1m", {F::gemini_generate_content, 1000000, 0, 1, 1, 1, 1, 0, 0}},
};

TEST(ModelConfigPresets, EveryRowYieldsItsProfile) {
  EXPECT_EQ(model_config_preset_rows().size(), kExpected.size());
  for (const auto& row : model_config_preset_rows()) {
    SCOPED_TRACE(row.name);
    const auto it = kExpected.find(row.name);
    ASSERT_NE(it, kExpected.end());
    const Expected& e = it->second;
    const auto data = get_model_config(row.name);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->name, row.name);
    EXPECT_EQ(data->context_window, e.context_window);
    ModelProfile p = data->profile;
    EXPECT_EQ(p.protocol_family, e.family);
    EXPECT_EQ(p.supports_image_output, e.image_output);
    EXPECT_EQ(p.supports_image_input, e.image_input);
    EXPECT_EQ(p.supports_video_input, e.video_input);
    EXPECT_EQ(p.supports_audio_input, e.audio_input);
    EXPECT_EQ(p.supports_document_input, e.document_input);
    EXPECT_EQ(p.supports_prompt_cache_key, e.prompt_cache_key);
    EXPECT_EQ(p.thinking_required, e.thinking_required);
    // Everything else is the family's default.
    const ModelProfile d = ModelProfile::for_protocol(e.family);
    p.supports_image_output = d.supports_image_output;
    p.supports_image_input = d.supports_image_input;
    p.supports_video_input = d.supports_video_input;
    p.supports_audio_input = d.supports_audio_input;
    p.supports_document_input = d.supports_document_input;
    p.supports_prompt_cache_key = d.supports_prompt_cache_key;
    p.thinking_required = d.thinking_required;
    EXPECT_EQ(p, d);
  }
}

TEST(ModelConfigPresets, AliasesResolveToTheirPreset) {
  for (const auto& alias : model_config_aliases()) {
    EXPECT_EQ(model_config_alias(alias.alias), alias.preset);
    const auto data = get_model_config(alias.alias);
    ASSERT_TRUE(data.has_value()) << alias.alias;
    EXPECT_EQ(data->name, alias.preset);
  }
  EXPECT_EQ(get_model_config("anthropic")->name, "claude_1m");
  EXPECT_TRUE(get_model_config("grok-4.5")->profile.thinking_required);
  EXPECT_EQ(model_config_alias("unlisted"), "unlisted");
}

TEST(ModelConfigPresets, Listing) {
  const auto names = list_model_config_presets();
  EXPECT_EQ(names.size(), 33u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.front(), "anthropic");
  EXPECT_EQ(names.back(), "xai");
}

TEST(ModelConfigPresets, UnknownNames) {
  const auto result = get_model_config("GROK");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ModelPresetError::Kind::unknown_model_config);
  EXPECT_EQ(result.error().display(),
            R"(unknown model config preset: GROK. available: ["anthropic", "anthropic_400k", )"
            R"("claude", "claude_1m", "claude_200k", "claude_400k", "deepseek", "deepseek_400k", )"
            R"("deepseek_v4", "deepseek_v4_1m", "deepseek_v4_400k", "gemini", "gemini_1m", )"
            R"("gemini_200k", "gpt5", "gpt5_1m", "gpt5_270k", "gpt5_350k", "grok", "grok-4-5", )"
            R"("grok-4.5", "grok_4.5", "grok_4_5", "grok_4_5_500k", "mimo", "mimo_v2.5", )"
            R"("mimo_v2.5_pro", "mimo_v2_5", "mimo_v2_5_1m", "mimo_v2_5_pro", "mimo_v2_5_pro_1m", )"
            R"("openai", "xai"])");
  // A settings preset name is not a config preset.
  EXPECT_FALSE(get_model_config("anthropic_default").has_value());
}

}  // namespace
}  // namespace quorvantis::model
