#pragma once
// Named model configurations: the profile of a known model family and context size.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/model/profile.hpp"
#include "quorvantis/model/settings_presets.hpp"

namespace quorvantis::model {

struct ModelConfigPresetData {
  std::string name;
  ModelProfile profile;
  // The context size, in tokens, the preset is named after.
  std::uint32_t context_window = 0;
  bool operator==(const ModelConfigPresetData&) const = default;
};

struct ModelConfigPresetRow {
  std::string_view name;
  ProtocolFamily family;
  std::uint32_t context_window;
};

std::span<const ModelConfigPresetRow> model_config_preset_rows();
std::span<const PresetAlias> model_config_aliases();

// The profile is the family's default with the capability rules of the named models applied.
ModelConfigPresetData config_data(std::string_view name, ProtocolFamily family,
                                  std::uint32_t context_window);

PresetResult<ModelConfigPresetData> get_model_config(std::string_view name);
// The preset names and aliases, sorted by bytes, without duplicates.
std::vector<std::string> list_model_config_presets();
// The preset an alias stands for, or the name unchanged.
std::string_view model_config_alias(std::string_view name);
std::optional<ModelConfigPresetData> model_config_by_name(std::string_view name);

}  // namespace quorvantis::model
