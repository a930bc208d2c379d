#include "quorvantis/model/settings_presets.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace quorvantis::model {
namespace {

using base::Json;

Json preset_json(std::string_view name) {
  auto settings = get_model_settings(name);
  EXPECT_TRUE(settings.has_value()) << name;
  return settings ? to_json(*settings) : Json();
}

// What each family builder sets, as written JSON.
Json expected_row(const SettingsPresetRow& row) {
  Json out = Json::object();
  if (row.max_tokens) out["max_tokens"] = *row.max_tokens;
  const std::string effort(row.effort);
  switch (row.builder) {
    case SettingsBuilder::openai_chat:
    case SettingsBuilder::xai_responses:
      out["thinking"] = {{"effort", effort}};
      break;
    case SettingsBuilder::gemini_level:
      out["thinking"] = {{"effort", effort}, {"include_thoughts", true}};
      break;
    case SettingsBuilder::openai_responses:
    case SettingsBuilder::openai_responses_pro:
      out["thinking"] = {{"effort", effort}, {"summary", std::string(row.summary)}};
      if (row.builder == SettingsBuilder::openai_responses_pro) out["thinking"]["mode"] = "pro";
      out["provider_options"] = {{"store", false}};
      if (row.service_tier) out["service_tier"] = "priority";
      break;
    case SettingsBuilder::openai_protocol_thinking:
      out["extra_body"] = {{"thinking", {{"type", row.thinking_enabled ? "enabled" : "disabled"}}}};
      if (row.thinking_enabled) out["thinking"] = {{"effort", effort}, {"mode", "enabled"}};
      break;
    case SettingsBuilder::thinking_budget:
      out["thinking"] = {
          {"effort", ""}, {"budget_tokens", *row.budget_tokens}, {"include_thoughts", true}};
      break;
    case SettingsBuilder::extra_body_thinking:
      out["extra_body"] = {{"thinking", {{"type", "enabled"}}}};
      break;
  }
  return out;
}

TEST(SettingsPresets, EveryRowYieldsItsBuilderValues) {
  for (const auto& row : settings_preset_rows()) {
    EXPECT_EQ(preset_json(row.name), expected_row(row)) << row.name;
  }
}

TEST(SettingsPresets, TellingRows) {
  const std::pair<const char*, const char*> table[] = {
      {"openai_default", R"({"max_tokens":8192,"thinking":{"effort":"medium"}})"},
      {"openai_responses_max_fast",
       R"({"max_tokens":131072,"provider_options":{"store":false},"service_tier":"priority",
           "thinking":{"effort":"max","summary":"detailed"}})"},
      {"openai_responses_pro",
       R"({"max_tokens":16384,"provider_options":{"store":false},
           "thinking":{"effort":"medium","mode":"pro","summary":"auto"}})"},
      {"deepseek_v4_max",
       R"({"extra_body":{"thinking":{"type":"enabled"}},"max_tokens":393216,
           "thinking":{"effort":"max","mode":"enabled"}})"},
      {"deepseek_v4_off",
       R"({"extra_body":{"thinking":{"type":"disabled"}},"max_tokens":131072})"},
      {"grok_4_5_default", R"({"max_tokens":32768,"thinking":{"effort":"high"}})"},
      {"gemini_thinking_level_default",
       R"({"max_tokens":16384,"thinking":{"effort":"LOW","include_thoughts":true}})"},
      {"gemini_thinking_budget_high",
       R"({"max_tokens":21504,"thinking":{"budget_tokens":32768,"effort":"","include_thoughts":true}})"},
      {"mimo", R"({"extra_body":{"thinking":{"type":"enabled"}}})"},
      {"anthropic",
       R"({"max_tokens":32768,"thinking":{"effort":"high","mode":"adaptive"},
           "provider_options":{"anthropic_cache_instructions":true,"anthropic_cache_messages":true,
                               "anthropic_cache_tool_definitions":true,"anthropic_effort":"high"}})"},
      {"anthropic_off",
       R"({"thinking":{"effort":"off","mode":"disabled"},
           "provider_options":{"anthropic_cache_instructions":true,"anthropic_cache_messages":true,
                               "anthropic_cache_tool_definitions":true}})"},
      {"anthropic_1m_cm_low_interleaved_thinking",
       R"({"max_tokens":16384,"thinking":{"effort":"low","mode":"adaptive"},
           "provider_options":{"anthropic_cache_instructions":true,"anthropic_cache_messages":true,
                               "anthropic_cache_tool_definitions":true,"anthropic_effort":"low"},
           "extra_headers":{"anthropic-beta":
             "context-1m-2025-08-07,interleaved-thinking-2025-05-14,context-management-2025-06-27"},
           "extra_body":{"context_management":{"edits":[{"keep":"all","type":"clear_thinking_20251015"}]}}})"},
      {"anthropic_xhigh",
       R"({"max_tokens":65536,"thinking":{"effort":"xhigh","mode":"adaptive"},
           "provider_options":{"anthropic_cache_instructions":true,"anthropic_cache_messages":true,
                               "anthropic_cache_tool_definitions":true,"anthropic_effort":"xhigh"}})"},
  };
  for (const auto& [name, expected] : table) {
    EXPECT_EQ(preset_json(name), Json::parse(expected)) << name;
  }
}

TEST(SettingsPresets, AnthropicGrammar) {
  struct Row {
    const char* name;
    std::optional<AnthropicPreset> parsed;
  };
  const auto p = [](std::optional<std::string> effort, std::optional<std::uint32_t> max_tokens,
                    bool m1, bool interleaved, bool cm) {
    return AnthropicPreset{std::move(effort), max_tokens, m1, interleaved, cm};
  };
  const Row table[] = {
      {"anthropic_default", p("high", 32768, false, false, false)},
      {"anthropic_medium", p("medium", 21504, false, false, false)},
      {"anthropic_adaptive_off", p(std::nullopt, std::nullopt, false, false, false)},
      {"anthropic_adaptive_1m_cm_medium", p("medium", 21504, true, false, true)},
      {"anthropic_1m_cm_xhigh_interleaved_thinking", p("xhigh", 65536, true, true, true)},
      {"anthropic_1m_adaptive_low", p("low", 16384, true, false, false)},
      {"anthropic_cm_1m_low", std::nullopt},
      {"anthropic_", std::nullopt},
      {"anthropic", std::nullopt},
      {"Anthropic_high", std::nullopt},
      {"anthropic_high ", std::nullopt},
      {"anthropic_interleaved_thinking", std::nullopt},
      {"anthropic_high_interleaved_thinking_interleaved_thinking", std::nullopt},
  };
  for (const auto& row : table) {
    EXPECT_EQ(parse_anthropic_preset(row.name), row.parsed) << row.name;
  }
  // "adaptive" has no effect of its own.
  EXPECT_EQ(preset_json("anthropic_adaptive_high"), preset_json("anthropic_high"));
}

TEST(SettingsPresets, AdvertisedAnthropicNamesParse) {
  for (auto name : anthropic_preset_names()) {
    const auto parsed = parse_anthropic_preset(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    const Json json = preset_json(name);
    EXPECT_EQ(json.contains("extra_headers"),
              parsed->context_1m || parsed->interleaved_thinking || parsed->context_management)
        << name;
    EXPECT_EQ(json.contains("extra_body"), parsed->context_management) << name;
  }
}

TEST(SettingsPresets, AliasesResolveOnceToTheirPreset) {
  for (const auto& alias : settings_preset_aliases()) {
    EXPECT_EQ(preset_json(alias.alias), preset_json(alias.preset)) << alias.alias;
  }
  EXPECT_EQ(preset_json("high"), preset_json("anthropic_high"));
  EXPECT_EQ(preset_json("mimo_v2.5"), preset_json("mimo_v2_5"));
}

TEST(SettingsPresets, Listing) {
  const auto names = list_model_settings_presets();
  EXPECT_EQ(names.size(), 128u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.front(), "anthropic");
  EXPECT_EQ(names.back(), "xai");
  for (const auto& name : names) EXPECT_TRUE(get_model_settings(name).has_value()) << name;
}

TEST(SettingsPresets, UnknownNames) {
  for (const char* name : {"Anthropic_high", "anthropic_", "OPENAI", " openai", "nope"}) {
    const auto result = get_model_settings(name);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().kind, ModelPresetError::Kind::unknown_model_settings);
    EXPECT_EQ(result.error().name, name);
    EXPECT_EQ(result.error().available, list_model_settings_presets());
  }
  const std::string text = get_model_settings("nope").error().display();
  EXPECT_TRUE(text.starts_with(
      R"(unknown model preset: nope. available: ["anthropic", "anthropic_1m", "anthropic_1m_cm", )"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("openai_responses_xhigh_fast", "openai_xhigh", "xai"])")) << text;
}

}  // namespace
}  // namespace quorvantis::model
