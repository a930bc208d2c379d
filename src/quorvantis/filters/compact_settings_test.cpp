#include "quorvantis/filters/compact_settings.hpp"

#include <gtest/gtest.h>

namespace quorvantis::filters::compact::settings {
namespace {

using base::Json;

model::ModelSettings with_max_tokens(std::optional<std::uint32_t> max_tokens) {
  model::ModelSettings settings;
  settings.max_tokens = max_tokens;
  return settings;
}

TEST(CompactSettings, CapsOutputAndTurnsOffThinkingAndReplay) {
  struct Case {
    const char* name;
    std::optional<model::ModelSettings> defaults;
    std::optional<model::ModelSettings> overlay;
    std::uint32_t max_tokens;
  };
  const std::vector<Case> cases = {
      {"8192 capped", with_max_tokens(8192), std::nullopt, 4096},
      {"1000 stays", with_max_tokens(1000), std::nullopt, 1000},
      {"overlay wins", with_max_tokens(1000), with_max_tokens(2000), 2000},
      {"overlay alone, unset", std::nullopt, with_max_tokens(std::nullopt), 4096},
      {"neither", std::nullopt, std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = compact_model_settings(c.defaults, c.overlay);
    EXPECT_EQ(settings.max_tokens, c.max_tokens);
    EXPECT_EQ(settings.thinking, std::nullopt);
    EXPECT_EQ(settings.provider_replay,
              (model::ProviderReplaySettings{std::nullopt, std::nullopt, false, false}));
  }

  model::ModelSettings defaults;
  defaults.temperature = 0.5;
  defaults.thinking = model::ThinkingSettings{};
  defaults.provider_replay.emplace().previous_response_id = "resp_1";
  defaults.extra_body = Json::parse(R"({"anthropic_cache":true,"keep":1})");
  defaults.provider_options = Json::parse(R"({"anthropic_effort":"high","other":2})");
  defaults.extra_headers = {{"anthropic-beta", "interleaved-thinking-2025-05-14"}, {"x", "y"}};
  auto settings = compact_model_settings(defaults, std::nullopt);
  EXPECT_EQ(settings.temperature, 0.5);
  EXPECT_EQ(settings.extra_body, Json::parse(R"({"keep":1})"));
  EXPECT_EQ(settings.provider_options, Json::parse(R"({"other":2})"));
  EXPECT_EQ(settings.extra_headers, (model::HeaderMap{{"x", "y"}}));
}

TEST(CompactSettings, BetaHeaderLosesInterleavedThinking) {
  struct Case {
    const char* name;
    model::HeaderMap headers;
    model::HeaderMap expected;
  };
  const std::vector<Case> cases = {
      {"padded item kept, trimmed",
       {{"anthropic-beta", "interleaved-thinking-2025-05-14,  files-api-2025-04-14 ,,"}},
       {{"anthropic-beta", "files-api-2025-04-14"}}},
      {"only interleaved thinking", {{"anthropic-beta", "interleaved-thinking-2025-05-14"}}, {}},
      {"several kept", {{"anthropic-beta", "a, b"}}, {{"anthropic-beta", "a,b"}}},
      {"case matters", {{"Anthropic-Beta", "interleaved-thinking-2025-05-14"}},
       {{"Anthropic-Beta", "interleaved-thinking-2025-05-14"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    strip_unsupported_beta_header(headers);
    EXPECT_EQ(headers, c.expected);
  }
}

TEST(CompactSettings, BodyLosesCachingThinkingAndClearThinkingEdits) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"one clear-thinking edit and another",
       R"({"context_management":{"edits":[{"type":"clear_thinking_20251015"},{"type":"clear_tool_uses_20250919"}]}})",
       R"({"context_management":{"edits":[{"type":"clear_tool_uses_20250919"}]}})"},
      {"only the clear-thinking edit",
       R"({"context_management":{"edits":[{"type":"clear_thinking_20251015"}]},"a":1})",
       R"({"a":1})"},
      {"other members stay", R"({"context_management":{"edits":[{"type":"clear_thinking_x"}],"keep":true}})",
       R"({"context_management":{"keep":true}})"},
      {"no edits array", R"({"context_management":{"edits":"clear_thinking"}})",
       R"({"context_management":{"edits":"clear_thinking"}})"},
      {"caching and thinking keys",
       R"({"anthropic_cache_tool_definitions":1,"anthropic_cache_instructions":1,"anthropic_cache_messages":1,
           "anthropic_cache":1,"thinking":1,"anthropic_thinking":1,"anthropic_effort":1,"temperature":1})",
       R"({"temperature":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Json::parse(c.body).get<base::JsonObject>();
    strip_compact_unsupported_body(body);
    EXPECT_EQ(Json(body), Json::parse(c.expected));
  }
}

TEST(CompactSettings, ParametersAllowTextOnly) {
  model::ModelRequestParameters params;
  params.output_schema = Json::parse(R"({"name":"out"})");
  params.output_mode = model::OutputMode::tool;
  params.thinking = model::ThinkingSettings{};
  params.allow_text_output = false;
  params.native_tools.resize(1);
  params.extra_body = Json::parse(R"({"thinking":{},"k":1})").get<base::JsonObject>();
  params.http.extra_body = Json::parse(R"({"anthropic_cache":true})");
  params.http.headers = {{"anthropic-beta", "interleaved-thinking-2025-05-14,x"}};

  auto compact = compact_request_params(params);
  EXPECT_EQ(compact.output_schema, std::nullopt);
  EXPECT_EQ(compact.output_mode, std::nullopt);
  EXPECT_EQ(compact.thinking, std::nullopt);
  EXPECT_EQ(compact.allow_text_output, true);
  EXPECT_EQ(compact.native_tools.size(), 1u);
  EXPECT_EQ(Json(compact.extra_body), Json::parse(R"({"k":1})"));
  EXPECT_EQ(compact.http.extra_body, Json::object());
  EXPECT_EQ(compact.http.headers, (model::HeaderMap{{"anthropic-beta", "x"}}));
}

}  // namespace
}  // namespace quorvantis::filters::compact::settings
