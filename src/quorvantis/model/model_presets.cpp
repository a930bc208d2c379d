#include "quorvantis/model/model_presets.hpp"

#include <algorithm>
#include <array>

namespace quorvantis::model {

namespace {

using F = ProtocolFamily;

constexpr std::string_view kGpt5Prefix = "gpt5_";
constexpr std::string_view kGrokPrefix = "grok_4_5_";

constexpr std::array<ModelConfigPresetRow, 13> kConfigRows{{
    {"claude_200k", F::anthropic_messages, 200000},
    {"claude_400k", F::anthropic_messages, 400000},
    {"claude_1m", F::anthropic_messages, 1000000},
    {"gpt5_270k", F::open_ai_responses, 270000},
    {"gpt5_350k", F::open_ai_responses, 350000},
    {"gpt5_1m", F::open_ai_responses, 922000},
    {"deepseek_v4_400k", F::open_ai_chat_completions, 400000},
    {"deepseek_v4_1m", F::open_ai_chat_completions, 1000000},
    {"grok_4_5_500k", F::open_ai_responses, 500000},
    {"mimo_v2_5_1m", F::open_ai_chat_completions, 1000000},
    {"mimo_v2_5_pro_1m", F::open_ai_chat_completions, 1000000},
    {"gemini_200k", F::gemini_generate_content, 200000},
    {"gemini_1m", F::gemini_generate_content, 1000000},
}};

constexpr std::array<PresetAlias, 20> kConfigAliases{{
    {"claude", "claude_1m"},
    {"anthropic", "claude_1m"},
    {"anthropic_400k", "claude_400k"},
    {"gpt5", "gpt5_270k"},
    {"openai", "gpt5_270k"},
    {"deepseek", "deepseek_v4_1m"},
    {"deepseek_400k", "deepseek_v4_400k"},
    {"deepseek_v4", "deepseek_v4_1m"},
    {"grok", "grok_4_5_500k"},
    {"grok-4.5", "grok_4_5_500k"},
    {"grok-4-5", "grok_4_5_500k"},
    {"grok_4.5", "grok_4_5_500k"},
    {"grok_4_5", "grok_4_5_500k"},
    {"xai", "grok_4_5_500k"},
    {"mimo", "mimo_v2_5_pro_1m"},
    {"mimo_v2.5", "mimo_v2_5_1m"},
    {"mimo_v2.5_pro", "mimo_v2_5_pro_1m"},
    {"mimo_v2_5", "mimo_v2_5_1m"},
    {"mimo_v2_5_pro", "mimo_v2_5_pro_1m"},
    {"gemini", "gemini_200k"},
}};

}  // namespace

std::span<const ModelConfigPresetRow> model_config_preset_rows() { return kConfigRows; }
std::span<const PresetAlias> model_config_aliases() { return kConfigAliases; }

ModelConfigPresetData config_data(std::string_view name, ProtocolFamily family,
                                  std::uint32_t context_window) {
  ModelProfile profile = ModelProfile::for_protocol(family);
  const bool gpt5 = name.starts_with(kGpt5Prefix);
  profile.supports_image_output = gpt5 && family == F::open_ai_responses;
  profile.supports_image_input = family == F::anthropic_messages ||
                                 family == F::open_ai_responses ||
                                 family == F::gemini_generate_content;
  profile.supports_video_input = family == F::gemini_generate_content;
  profile.supports_audio_input = family == F::gemini_generate_content;
  profile.supports_document_input = family == F::anthropic_messages ||
                                    family == F::gemini_generate_content ||
                                    family == F::bedrock_converse;
  profile.supports_prompt_cache_key = gpt5;
  profile.thinking_required = name.starts_with(kGrokPrefix);
  return {.name = std::string(name), .profile = std::move(profile), .context_window = context_window};
}

PresetResult<ModelConfigPresetData> get_model_config(std::string_view name) {
  if (auto data = model_config_by_name(model_config_alias(name))) return std::move(*data);
  return std::unexpected(ModelPresetError{.kind = ModelPresetError::Kind::unknown_model_config,
                                          .name = std::string(name),
                                          .available = list_model_config_presets()});
}

std::vector<std::string> list_model_config_presets() {
  std::vector<std::string> names;
  names.reserve(kConfigRows.size() + kConfigAliases.size());
  for (const auto& row : kConfigRows) names.emplace_back(row.name);
  for (const auto& alias : kConfigAliases) names.emplace_back(alias.alias);
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string_view model_config_alias(std::string_view name) {
  for (const auto& alias : kConfigAliases) {
    if (alias.alias == name) return alias.preset;
  }
  return name;
}

std::optional<ModelConfigPresetData> model_config_by_name(std::string_view name) {
  for (const auto& row : kConfigRows) {
    if (row.name == name) return config_data(row.name, row.family, row.context_window);
  }
  return std::nullopt;
}

}  // namespace quorvantis::model
