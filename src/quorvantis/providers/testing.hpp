#pragma once
// Helpers of the provider tests: histories and settings written as JSON text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::providers::testing {

inline std::vector<model::ModelMessage> history(std::string_view text) {
  auto messages = base::from_json_text<std::vector<model::ModelMessage>>(text);
  EXPECT_TRUE(messages.has_value()) << messages.error().message << " in " << text;
  return messages.value_or(std::vector<model::ModelMessage>{});
}

inline std::optional<model::ModelSettings> settings(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = model::model_settings_from_json_text(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message << " in " << text;
  return parsed.value_or(model::ModelSettings{});
}

inline base::Json json(std::string_view text) {
  auto parsed = base::from_json_text<base::Json>(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message << " in " << text;
  return parsed.value_or(base::Json());
}

inline std::string compact(const base::Json& value) { return base::dump_json(value); }

}  // namespace quorvantis::providers::testing
