#include "quorvantis/model/settings_presets.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvantis/base/debug_quote.hpp"

namespace quorvantis::model {

using base::Json;

namespace {

constexpr std::string_view kUnknownSettingsText = "unknown model preset: {}. available: {}";
constexpr std::string_view kUnknownConfigText = "unknown model config preset: {}. available: {}";

constexpr std::string_view kAnthropicPrefix = "anthropic_";
constexpr std::string_view kInterleavedSuffix = "_interleaved_thinking";
constexpr std::string_view kAdaptive1mPrefix = "adaptive_1m_";
constexpr std::string_view k1mPrefix = "1m_";
constexpr std::string_view kAdaptivePrefix = "adaptive_";
constexpr std::string_view kCmPrefix = "cm_";

constexpr std::string_view kThinkingOff = "off";
constexpr std::string_view kModeAdaptive = "adaptive";
constexpr std::string_view kModeDisabled = "disabled";
constexpr std::string_view kModeEnabled = "enabled";
constexpr std::string_view kModePro = "pro";

constexpr std::string_view kBetaHeader = "anthropic-beta";
constexpr std::string_view kContext1mBeta = "context-1m-2025-08-07";
constexpr std::string_view kInterleavedThinkingBeta = "interleaved-thinking-2025-05-14";
constexpr std::string_view kContextManagementBeta = "context-management-2025-06-27";

constexpr std::array<std::string_view, 60> kAnthropicPresetNames{
    "anthropic_default",
    "anthropic_high",
    "anthropic_medium",
    "anthropic_low",
    "anthropic_off",
    "anthropic_adaptive_default",
    "anthropic_adaptive_xhigh",
    "anthropic_adaptive_high",
    "anthropic_adaptive_medium",
    "anthropic_adaptive_low",
    "anthropic_adaptive_1m_default",
    "anthropic_adaptive_1m_xhigh",
    "anthropic_adaptive_1m_high",
    "anthropic_adaptive_1m_medium",
    "anthropic_adaptive_1m_low",
    "anthropic_adaptive_cm_default",
    "anthropic_adaptive_cm_xhigh",
    "anthropic_adaptive_cm_high",
    "anthropic_adaptive_cm_medium",
    "anthropic_adaptive_cm_low",
    "anthropic_adaptive_1m_cm_default",
    "anthropic_adaptive_1m_cm_xhigh",
    "anthropic_adaptive_1m_cm_high",
    "anthropic_adaptive_1m_cm_medium",
    "anthropic_adaptive_1m_cm_low",
    "anthropic_default_interleaved_thinking",
    "anthropic_high_interleaved_thinking",
    "anthropic_medium_interleaved_thinking",
    "anthropic_low_interleaved_thinking",
    "anthropic_off_interleaved_thinking",
    "anthropic_1m_default",
    "anthropic_1m_high",
    "anthropic_1m_medium",
    "anthropic_1m_low",
    "anthropic_1m_off",
    "anthropic_1m_default_interleaved_thinking",
    "anthropic_1m_high_interleaved_thinking",
    "anthropic_1m_medium_interleaved_thinking",
    "anthropic_1m_low_interleaved_thinking",
    "anthropic_1m_off_interleaved_thinking",
    "anthropic_cm_default",
    "anthropic_cm_high",
    "anthropic_cm_medium",
    "anthropic_cm_low",
    "anthropic_cm_off",
    "anthropic_1m_cm_default",
    "anthropic_1m_cm_high",
    "anthropic_1m_cm_medium",
    "anthropic_1m_cm_low",
    "anthropic_1m_cm_off",
    "anthropic_cm_default_interleaved_thinking",
    "anthropic_cm_high_interleaved_thinking",
    "anthropic_cm_medium_interleaved_thinking",
    "anthropic_cm_low_interleaved_thinking",
    "anthropic_cm_off_interleaved_thinking",
    "anthropic_1m_cm_default_interleaved_thinking",
    "anthropic_1m_cm_high_interleaved_thinking",
    "anthropic_1m_cm_medium_interleaved_thinking",
    "anthropic_1m_cm_low_interleaved_thinking",
    "anthropic_1m_cm_off_interleaved_thinking",
};

using B = SettingsBuilder;
constexpr auto kPriority = ServiceTier::priority;

constexpr std::array<SettingsPresetRow, 37> kSettingsPresetRows{{
    {"openai_low", B::openai_chat, "low", "", 4096, {}, {}},
    {"openai_medium", B::openai_chat, "medium", "", 8192, {}, {}},
    {"openai_default", B::openai_chat, "medium", "", 8192, {}, {}},
    {"openai_high", B::openai_chat, "high", "", 16384, {}, {}},
    {"openai_xhigh", B::openai_chat, "xhigh", "", 32768, {}, {}},
    {"openai_responses_low", B::openai_responses, "low", "concise", 8192, {}, {}},
    {"openai_responses_medium", B::openai_responses, "medium", "auto", 16384, {}, {}},
    {"openai_responses_default", B::openai_responses, "medium", "auto", 16384, {}, {}},
    {"openai_responses_high", B::openai_responses, "high", "detailed", 32768, {}, {}},
    {"openai_responses_xhigh", B::openai_responses, "xhigh", "detailed", 65536, {}, {}},
    {"openai_responses_max", B::openai_responses, "max", "detailed", 131072, {}, {}},
    {"openai_responses_pro", B::openai_responses_pro, "medium", "auto", 16384, {}, {}},
    {"openai_responses_low_fast", B::openai_responses, "low", "concise", 8192, kPriority, {}},
    {"openai_responses_medium_fast", B::openai_responses, "medium", "auto", 16384, kPriority, {}},
    {"openai_responses_default_fast", B::openai_responses, "medium", "auto", 16384, kPriority, {}},
    {"openai_responses_high_fast", B::openai_responses, "high", "detailed", 32768, kPriority, {}},
    {"openai_responses_xhigh_fast", B::openai_responses, "xhigh", "detailed", 65536, kPriority, {}},
    {"openai_responses_max_fast", B::openai_responses, "max", "detailed", 131072, kPriority, {}},
    {"deepseek_v4_default", B::openai_protocol_thinking, "high", "", 131072, {}, {}},
    {"deepseek_v4_high", B::openai_protocol_thinking, "high", "", 131072, {}, {}},
    {"deepseek_v4_max", B::openai_protocol_thinking, "max", "", 393216, {}, {}},
    {"deepseek_v4_off", B::openai_protocol_thinking, "high", "", 131072, {}, {}, false},
    {"grok_4_5_low", B::xai_responses, "low", "", 8192, {}, {}},
    {"grok_4_5_medium", B::xai_responses, "medium", "", 16384, {}, {}},
    {"grok_4_5_high", B::xai_responses, "high", "", 32768, {}, {}},
    {"grok_4_5_default", B::xai_responses, "high", "", 32768, {}, {}},
    {"mimo_v2_5", B::extra_body_thinking, "", "", {}, {}, {}},
    {"mimo_v2_5_pro", B::extra_body_thinking, "", "", {}, {}, {}},
    {"gemini_thinking_level_minimal", B::gemini_level, "MINIMAL", "", 4096, {}, {}},
    {"gemini_thinking_level_low", B::gemini_level, "LOW", "", 8192, {}, {}},
    {"gemini_thinking_level_medium", B::gemini_level, "MEDIUM", "", 16384, {}, {}},
    {"gemini_thinking_level_high", B::gemini_level, "HIGH", "", 21504, {}, {}},
    {"gemini_thinking_level_default", B::gemini_level, "LOW", "", 16384, {}, {}},
    {"gemini_thinking_budget_low", B::thinking_budget, "", "", 8192, {}, 4096},
    {"gemini_thinking_budget_medium", B::thinking_budget, "", "", 16384, {}, 16384},
    {"gemini_thinking_budget_default", B::thinking_budget, "", "", 16384, {}, 16384},
    {"gemini_thinking_budget_high", B::thinking_budget, "", "", 21504, {}, 32768},
}};

constexpr std::array<PresetAlias, 31> kSettingsAliases{{
    {"anthropic", "anthropic_default"},
    {"anthropic_adaptive", "anthropic_adaptive_default"},
    {"anthropic_adaptive_1m", "anthropic_adaptive_1m_default"},
    {"anthropic_adaptive_cm", "anthropic_adaptive_cm_default"},
    {"anthropic_adaptive_1m_cm", "anthropic_adaptive_1m_cm_default"},
    {"anthropic_interleaved", "anthropic_default_interleaved_thinking"},
    {"anthropic_1m", "anthropic_1m_default"},
    {"anthropic_1m_interleaved", "anthropic_1m_default_interleaved_thinking"},
    {"anthropic_cm", "anthropic_cm_default"},
    {"anthropic_1m_cm", "anthropic_1m_cm_default"},
    {"anthropic_cm_interleaved", "anthropic_cm_default_interleaved_thinking"},
    {"anthropic_1m_cm_interleaved", "anthropic_1m_cm_default_interleaved_thinking"},
    {"openai", "openai_default"},
    {"openai_responses", "openai_responses_default"},
    {"deepseek", "deepseek_v4_default"},
    {"deepseek_v4", "deepseek_v4_default"},
    {"grok", "grok_4_5_default"},
    {"grok-4.5", "grok_4_5_default"},
    {"grok-4-5", "grok_4_5_default"},
    {"grok_4.5", "grok_4_5_default"},
    {"grok_4_5", "grok_4_5_default"},
    {"xai", "grok_4_5_default"},
    {"mimo", "mimo_v2_5_pro"},
    {"mimo_v2.5", "mimo_v2_5"},
    {"mimo_v2.5_pro", "mimo_v2_5_pro"},
    {"gemini_2.5", "gemini_thinking_budget_default"},
    {"gemini_3", "gemini_thinking_level_default"},
    {"gemini", "gemini_thinking_level_default"},
    {"high", "anthropic_high"},
    {"medium", "anthropic_medium"},
    {"low", "anthropic_low"},
}};

struct AnthropicEffort {
  std::string_view word;
  std::optional<std::string_view> effort;
  std::optional<std::uint32_t> max_tokens;
};

constexpr std::array<AnthropicEffort, 6> kAnthropicEfforts{{
    {"low", "low", 16384},
    {"medium", "medium", 21504},
    {"high", "high", 32768},
    {"default", "high", 32768},
    {"xhigh", "xhigh", 65536},
    {"off", std::nullopt, std::nullopt},
}};

ThinkingSettings thinking(std::string_view effort) {
  ThinkingSettings settings;
  settings.effort = std::string(effort);
  return settings;
}

bool consume_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

ModelSettings anthropic_settings(const AnthropicPreset& preset) {
  ModelSettings settings;
  Json options = {{"anthropic_cache_instructions", true},
                  {"anthropic_cache_tool_definitions", true},
                  {"anthropic_cache_messages", true}};
  if (preset.effort) {
    settings.max_tokens = preset.max_tokens;
    settings.thinking = thinking(*preset.effort);
    settings.thinking->mode = std::string(kModeAdaptive);
    options["anthropic_effort"] = *preset.effort;
  } else {
    settings.thinking = thinking(kThinkingOff);
    settings.thinking->mode = std::string(kModeDisabled);
  }
  settings.provider_options = std::move(options);
  apply_anthropic_betas(settings, preset.context_1m, preset.interleaved_thinking,
                        preset.context_management);
  if (preset.context_management) {
    settings.extra_body["context_management"] = default_context_management();
  }
  return settings;
}

ModelSettings build_row(const SettingsPresetRow& row) {
  switch (row.builder) {
    case B::openai_chat:
      return openai_chat(row.effort, *row.max_tokens);
    case B::xai_responses:
      return xai_responses(row.effort, *row.max_tokens);
    case B::gemini_level:
      return gemini_level(row.effort, *row.max_tokens);
    case B::openai_responses:
      return openai_responses(row.effort, row.summary, *row.max_tokens, row.service_tier);
    case B::openai_responses_pro:
      return openai_responses_pro();
    case B::openai_protocol_thinking:
      return openai_protocol_thinking(row.effort, *row.max_tokens, row.thinking_enabled);
    case B::thinking_budget: {
      ModelSettings settings;
      settings.max_tokens = row.max_tokens;
      settings.thinking = thinking("");
      settings.thinking->budget_tokens = row.budget_tokens;
      settings.thinking->include_thoughts = true;
      return settings;
    }
    case B::extra_body_thinking: {
      ModelSettings settings;
      settings.extra_body = {{"thinking", {{"type", "enabled"}}}};
      return settings;
    }
  }
  return {};
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quote(names[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string ModelPresetError::display() const {
  const auto text =
      kind == Kind::unknown_model_settings ? kUnknownSettingsText : kUnknownConfigText;
  return fmt::format(fmt::runtime(text), name, debug_list(available));
}

std::span<const std::string_view> anthropic_preset_names() { return kAnthropicPresetNames; }
std::span<const SettingsPresetRow> settings_preset_rows() { return kSettingsPresetRows; }
std::span<const PresetAlias> settings_preset_aliases() { return kSettingsAliases; }

std::optional<AnthropicPreset> parse_anthropic_preset(std::string_view name) {
  AnthropicPreset preset;
  std::string_view rest = name;
  if (rest.ends_with(kInterleavedSuffix)) {
    preset.interleaved_thinking = true;
    rest.remove_suffix(kInterleavedSuffix.size());
  }
  if (!consume_prefix(rest, kAnthropicPrefix)) return std::nullopt;
  if (consume_prefix(rest, kAdaptive1mPrefix) || consume_prefix(rest, k1mPrefix)) {
    preset.context_1m = true;
  }
  consume_prefix(rest, kAdaptivePrefix);
  if (consume_prefix(rest, kCmPrefix)) preset.context_management = true;
  for (const auto& entry : kAnthropicEfforts) {
    if (entry.word != rest) continue;
    if (entry.effort) preset.effort = std::string(*entry.effort);
    preset.max_tokens = entry.max_tokens;
    return preset;
  }
  return std::nullopt;
}

PresetResult<ModelSettings> get_model_settings(std::string_view name) {
  std::string_view resolved = name;
  for (const auto& alias : kSettingsAliases) {
    if (alias.alias == name) {
      resolved = alias.preset;
      break;
    }
  }
  if (auto settings = model_settings_by_name(resolved)) return std::move(*settings);
  return std::unexpected(ModelPresetError{.kind = ModelPresetError::Kind::unknown_model_settings,
                                          .name = std::string(name),
                                          .available = list_model_settings_presets()});
}

std::vector<std::string> list_model_settings_presets() {
  std::vector<std::string> names;
  names.reserve(kAnthropicPresetNames.size() + kSettingsPresetRows.size() +
                kSettingsAliases.size());
  for (auto name : kAnthropicPresetNames) names.emplace_back(name);
  for (const auto& row : kSettingsPresetRows) names.emplace_back(row.name);
  for (const auto& alias : kSettingsAliases) names.emplace_back(alias.alias);
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<ModelSettings> model_settings_by_name(std::string_view name) {
  if (auto preset = parse_anthropic_preset(name)) return anthropic_settings(*preset);
  for (const auto& row : kSettingsPresetRows) {
    if (row.name == name) return build_row(row);
  }
  return std::nullopt;
}

ModelSettings openai_chat(std::string_view effort, std::uint32_t max_tokens) {
  ModelSettings settings;
  settings.max_tokens = max_tokens;
  settings.thinking = thinking(effort);
  return settings;
}

ModelSettings xai_responses(std::string_view effort, std::uint32_t max_tokens) {
  return openai_chat(effort, max_tokens);
}

ModelSettings gemini_level(std::string_view level, std::uint32_t max_tokens) {
  ModelSettings settings;
  settings.max_tokens = max_tokens;
  settings.thinking = thinking(level);
  settings.thinking->include_thoughts = true;
  return settings;
}

ModelSettings openai_responses(std::string_view effort, std::string_view summary,
                               std::uint32_t max_tokens, std::optional<ServiceTier> service_tier) {
  ModelSettings settings;
  settings.max_tokens = max_tokens;
  settings.thinking = thinking(effort);
  settings.thinking->summary = std::string(summary);
  settings.service_tier = service_tier;
  settings.provider_options = Json{{"store", false}};
  return settings;
}

ModelSettings openai_responses_pro() {
  ModelSettings settings = openai_responses("medium", "auto", 16384, std::nullopt);
  settings.thinking->mode = std::string(kModePro);
  return settings;
}

ModelSettings openai_protocol_thinking(std::string_view effort, std::uint32_t max_tokens,
                                       bool enabled) {
  ModelSettings settings;
  settings.max_tokens = max_tokens;
  settings.extra_body = {{"thinking", {{"type", enabled ? kModeEnabled : kModeDisabled}}}};
  if (enabled) {
    settings.thinking = thinking(effort);
    settings.thinking->mode = std::string(kModeEnabled);
  }
  return settings;
}

void apply_anthropic_betas(ModelSettings& settings, bool context_1m, bool interleaved_thinking,
                           bool context_management) {
  std::vector<std::string_view> betas;
  if (context_1m) betas.push_back(kContext1mBeta);
  if (interleaved_thinking) betas.push_back(kInterleavedThinkingBeta);
  if (context_management) betas.push_back(kContextManagementBeta);
  if (betas.empty()) return;
  settings.extra_headers.insert_or_assign(std::string(kBetaHeader), fmt::format("{}", fmt::join(betas, ",")));
}

Json default_context_management() {
  return {{"edits", Json::array({{{"type", "clear_thinking_20251015"}, {"keep", "all"}}})}};
}

}  // namespace quorvantis::model
