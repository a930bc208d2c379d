#pragma once
// Helpers of the provider tests: histories and settings written as JSON text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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

// The text of a file under tests/data/providers.
inline std::string fixture(std::string_view name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../tests/data/providers" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The non-empty lines of a fixture.
inline std::vector<std::string> fixture_lines(std::string_view name) {
  std::vector<std::string> lines;
  std::istringstream in(fixture(name));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace quorvantis::providers::testing
