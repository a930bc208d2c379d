#include "quorvantis/agent/config_sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::agent {
namespace {

using base::Json;

std::optional<Json> json(const char* text) { return Json::parse(text); }

// A source that counts how often it is read.
struct Counted {
  std::optional<Json> value;
  int reads = 0;
  JsonSource source() {
    return [this]() -> std::optional<std::optional<Json>> {
      ++reads;
      return value;
    };
  }
};

// "ok:<skip_url_verification>", "none", or the error text.
template <typename Read>
std::string outcome(const Read& read) {
  if (!read) return read.error().display();
  if (!*read) return "none";
  return (*read)->skip_url_verification ? "ok:true" : "ok:false";
}

TEST(ConfigSources, TheDedicatedToolConfigWinsWholeOverTheRuntimeConfigMember) {
  struct Row {
    std::optional<Json> tool_config;
    std::optional<Json> runtime_config;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, "none"},
      {json(R"({"skip_url_verification": false})"), json(R"({"tool_config": {"skip_url_verification": true}})"),
       "ok:false"},
      // A dedicated value carrying the member reads the member.
      {json(R"({"tool_config": {"skip_url_verification": false}})"), std::nullopt, "ok:false"},
      {std::nullopt, json(R"({"tool_config": {"skip_url_verification": false}})"), "ok:false"},
      // The whole runtime_config never counts as a tool configuration.
      {std::nullopt, json(R"({"skip_url_verification": false})"), "none"},
      {std::nullopt, json(R"([1, 2])"), "none"},
      // A bad dedicated value fails even when runtime_config carries a good member.
      {json(R"({"skip_url_verification": "no"})"), json(R"({"tool_config": {}})"), "invalid tool_config: "},
      {std::nullopt, json(R"({"tool_config": {"skip_url_verification": 3}})"), "invalid runtime_config.tool_config: "},
  };
  for (const Row& row : rows) {
    Counted runtime_config{row.runtime_config};
    std::string got = outcome(effective_tool_config(row.tool_config, runtime_config.source()));
    EXPECT_TRUE(got.starts_with(row.expected)) << got << " / expected " << row.expected;
    // runtime_config is read only when no dedicated value is given.
    EXPECT_EQ(runtime_config.reads, row.tool_config ? 0 : 1) << row.expected;
  }
}

TEST(ConfigSources, AFailedRuntimeConfigIsTheSourcesFailure) {
  JsonSource failing = [] { return std::optional<std::optional<Json>>(); };
  auto read = effective_security_config(std::nullopt, failing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ConfigSourceError::Kind::source_failed);
  EXPECT_TRUE(effective_security_config(json("{}"), failing).has_value());
}

TEST(ConfigSources, SingleValuesAndTheModelConfigNameTheirSourceInErrors) {
  EXPECT_EQ(outcome(read_tool_config(std::nullopt)), "none");
  EXPECT_EQ(outcome(read_tool_config(json(R"({"skip_url_verification": false})"))), "ok:false");
  EXPECT_TRUE(read_tool_config(json("7")).error().display().starts_with("invalid tool_config: "));

  auto security = read_security_config(json(R"({"security": {"shell_review": null}})"));
  ASSERT_TRUE(security && *security);
  EXPECT_TRUE((*security)->is_default());
  EXPECT_TRUE(read_security_config(json(R"({"shell_review": 5})")).error().display().starts_with("invalid security: "));
  EXPECT_TRUE(effective_security_config(std::nullopt, Counted{json(R"({"security": 5})")}.source())
                  .error()
                  .display()
                  .starts_with("invalid runtime_config.security: "));
  EXPECT_FALSE(*effective_security_config(std::nullopt, Counted{json(R"({"shell_review": null})")}.source()));

  EXPECT_FALSE(*read_runtime_model_config(std::nullopt));
  EXPECT_TRUE(read_runtime_model_config(json(R"({"model_config": 5})"))
                  .error()
                  .display()
                  .starts_with("invalid runtime_config: "));
}

}  // namespace
}  // namespace quorvantis::agent
