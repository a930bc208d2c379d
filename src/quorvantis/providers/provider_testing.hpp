#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Helpers of the provider tests: histories and settings written as JSON text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

// The history text of one request whose user prompt holds the given content parts (JSON text).
inline std::string user(const std::string& content) {
  return R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[)" + content + "]}]}]";
}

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

// Exact outputs kept in a file under tests/data/providers, as blocks of a line "== <case>" and
// the output on the next line. With QUORVANTIS_UPDATE_GOLDEN set, the file is rewritten from the
// outputs instead (to be read over before it is committed).
class GoldenFile {
 public:
  explicit GoldenFile(std::string name) : name_(std::move(name)), update_(std::getenv("QUORVANTIS_UPDATE_GOLDEN") != nullptr) {
    if (update_) return;
    const auto lines = fixture_lines(name_);
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
      EXPECT_TRUE(lines[i].starts_with("== ")) << name_ << ": " << lines[i];
      expected_.emplace_back(lines[i].substr(3), lines[i + 1]);
    }
  }

  GoldenFile(const GoldenFile&) = delete;
  GoldenFile& operator=(const GoldenFile&) = delete;

  ~GoldenFile() {
    if (update_) {
      std::ofstream out(std::filesystem::path(__FILE__).parent_path() / "../../../tests/data/providers" / name_,
                        std::ios::binary);
      for (const auto& [name, output] : actual_) out << "== " << name << "\n" << output << "\n";
      return;
    }
    EXPECT_EQ(checked_, expected_.size()) << name_ << " holds cases no test checked";
  }

  void check(const std::string& name, const std::string& output) {
    EXPECT_EQ(output.find('\n'), std::string::npos) << name;
    if (update_) {
      actual_.emplace_back(name, output);
      return;
    }
    const auto it = std::ranges::find(expected_, name, &std::pair<std::string, std::string>::first);
    ASSERT_NE(it, expected_.end()) << "no golden output for " << name << " in " << name_;
    ++checked_;
    EXPECT_EQ(output, it->second) << name;
  }

 private:
  std::string name_;
  bool update_;
  std::vector<std::pair<std::string, std::string>> expected_;
  std::vector<std::pair<std::string, std::string>> actual_;
  std::size_t checked_ = 0;
};

}  // namespace quorvantis::providers::testing
