#pragma once
// Named, ready-made model settings for model families, their aliases and the preset error.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/model/settings.hpp"

namespace quorvantis::model {

struct ModelPresetError {
  enum class Kind { unknown_model_settings, unknown_model_config };
  Kind kind = Kind::unknown_model_settings;
  // The text the caller gave.
  std::string name;
  // Every accepted name of that kind, sorted.
  std::vector<std::string> available;

  std::string display() const;
};

template <class T>
using PresetResult = std::expected<T, ModelPresetError>;

// The family builder of a preset row.
enum class SettingsBuilder {
  openai_chat,
  xai_responses,
  gemini_level,
  openai_responses,
  openai_responses_pro,
  openai_protocol_thinking,
  thinking_budget,
  extra_body_thinking,
};

// One non-Anthropic preset row: the builder and its arguments.
struct SettingsPresetRow {
  std::string_view name;
  SettingsBuilder builder;
  std::string_view effort;
  std::string_view summary;
  std::optional<std::uint32_t> max_tokens;
  std::optional<ServiceTier> service_tier;
  std::optional<std::uint32_t> budget_tokens;
  bool thinking_enabled = true;
};

struct PresetAlias {
  std::string_view alias;
  std::string_view preset;
};

// The advertised Anthropic preset names; the grammar accepts more.
std::span<const std::string_view> anthropic_preset_names();
std::span<const SettingsPresetRow> settings_preset_rows();
std::span<const PresetAlias> settings_preset_aliases();

// The parse of an Anthropic preset name; effort and max_tokens are none when thinking is off.
struct AnthropicPreset {
  std::optional<std::string> effort;
  std::optional<std::uint32_t> max_tokens;
  bool context_1m = false;
  bool interleaved_thinking = false;
  bool context_management = false;
  bool operator==(const AnthropicPreset&) const = default;
};

std::optional<AnthropicPreset> parse_anthropic_preset(std::string_view name);

// The public lookup: one alias step, then the table.
PresetResult<ModelSettings> get_model_settings(std::string_view name);
// Every preset name and alias, sorted by bytes, without duplicates.
std::vector<std::string> list_model_settings_presets();
// The table lookup of a resolved name (no alias step).
std::optional<ModelSettings> model_settings_by_name(std::string_view name);

// Family builders; every field not named stays unset.
ModelSettings openai_chat(std::string_view effort, std::uint32_t max_tokens);
ModelSettings xai_responses(std::string_view effort, std::uint32_t max_tokens);
ModelSettings gemini_level(std::string_view level, std::uint32_t max_tokens);
ModelSettings openai_responses(std::string_view effort, std::string_view summary,
                               std::uint32_t max_tokens, std::optional<ServiceTier> service_tier);
ModelSettings openai_responses_pro();
ModelSettings openai_protocol_thinking(std::string_view effort, std::uint32_t max_tokens,
                                       bool enabled);
// Stores the beta names of the set flags, comma-joined, as the "anthropic-beta" header.
void apply_anthropic_betas(ModelSettings& settings, bool context_1m, bool interleaved_thinking,
                           bool context_management);
base::Json default_context_management();

}  // namespace quorvantis::model
