#include "quorvantis/bundles/web/web_results.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;

constexpr std::string_view kWebResultsMarker = "\n\n... (truncated; full content saved in `output_file_path`)";

TEST(WebResults, TextLikeTable) {
  struct Case {
    std::optional<std::string> type;
    bool text;
  };
  const std::vector<Case> cases = {
      {"TEXT/PLAIN", true},
      {"text/html; charset=utf-8", true},
      {"application/ld+json", true},
      {"application/x-www-form-urlencoded", true},
      {"application/xhtml+xml", true},
      {"application/JavaScript", true},
      {"image/svg+xml", true},
      {"application/octet-stream", false},
      {"image/png", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_text_like(c.type), c.text) << c.type.value_or("(absent)");
}

struct WebGuardRun {
  std::shared_ptr<environment::testing::ScriptedEnvironmentProvider> provider;

  Json operator()(Json value) const {
    tools::ToolContext context;
    if (provider) context.dependencies.insert(EnvironmentHandle{provider});
    return async::block_on(
        guard_text_result(std::move(value), context, "fetch", "txt", "content", "content", kWebResultsMarker));
  }
};

Json web_content_of_chars(std::size_t total_chars) {
  // {"content":"…"} around the text takes 14 characters; "é" is one character of two bytes.
  std::string text;
  for (std::size_t i = 0; i + 14 < total_chars; ++i) text += i % 2 ? "é" : "a";
  return Json{{"content", text}};
}

TEST(WebResults, GuardKeepsAValueAtTheLimit) {
  const Json value = web_content_of_chars(kWebTextResultLimit);
  ASSERT_EQ(tool_output_chars(value), kWebTextResultLimit);
  EXPECT_EQ(WebGuardRun{}(value), value);
}

TEST(WebResults, GuardCutsAValueOneCharacterOverAndSavesTheText) {
  auto provider =
      std::make_shared<environment::testing::ScriptedEnvironmentProvider>("scripted", environment::testing::ScriptedEnvironmentProvider::Script{});
  Json value = web_content_of_chars(kWebTextResultLimit + 1);
  const std::string full = value["content"];
  value["total_length"] = 123456;
  const Json guarded = WebGuardRun{provider}(value);
  EXPECT_LE(tool_output_chars(guarded), kWebTextResultLimit);
  EXPECT_EQ(guarded["truncated"], true);
  EXPECT_EQ(guarded["total_length"], 123456);
  EXPECT_EQ(guarded["tips"],
            "Output too large (123456 chars). Full content saved to `output_file_path`. Use `view` to inspect it.");
  const std::string cut = guarded["content"];
  EXPECT_TRUE(cut.ends_with(kWebResultsMarker));
  EXPECT_TRUE(full.starts_with(cut.substr(0, cut.size() - kWebResultsMarker.size())));
  const std::string path = guarded["output_file_path"];
  EXPECT_EQ(provider->files().read_text_now(path).value(), full);
}

TEST(WebResults, GuardWithoutEnvironmentSaysTheTextWasNotSaved) {
  const Json value = web_content_of_chars(kWebTextResultLimit + 1);
  const Json guarded = WebGuardRun{}(value);
  EXPECT_FALSE(guarded.contains("output_file_path"));
  EXPECT_EQ(guarded["tips"],
            fmt::format("Output too large ({} chars). Failed to save full content; showing a bounded preview.",
                        base::utf8_scalar_count(value["content"].get<std::string>())));
  // A value that is not an object is wrapped under "result".
  const Json wrapped = WebGuardRun{}(Json(std::string(kWebTextResultLimit, 'x')));
  EXPECT_TRUE(wrapped.contains("result"));
  EXPECT_EQ(wrapped["truncated"], true);
}

TEST(WebResults, UnsuccessfulResultMessages) {
  struct Case {
    Json value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"success", false}, {"message", "m"}, {"error", "e"}}, "m"},
      {{{"success", false}, {"error", "e"}, {"errors", {"x"}}}, "e"},
      {{{"success", false}, {"errors", {1, "a", "b"}}}, "a; b"},
      {{{"success", false}, {"errors", {1}}}, "scrape returned an unsuccessful response: {\"errors\":[1],\"success\":false}"},
      {{{"success", false}}, "scrape returned an unsuccessful response: {\"success\":false}"},
  };
  for (const auto& c : cases) {
    const auto error = unsuccessful_tool_result("scrape", c.value);
    EXPECT_EQ(error.kind(), tools::ToolError::Kind::feedback);
    EXPECT_EQ(error.tool_name(), "scrape");
    EXPECT_EQ(error.message(), c.message) << c.value.dump();
  }
}

TEST(WebResults, UnsuccessfulResultCutsALargeAnswer) {
  const Json page = {{"success", false}, {"page", std::string(2 * 1024 * 1024, 'p')}};
  const auto error = unsuccessful_tool_result("scrape", page);
  const std::string prefix = "scrape returned an unsuccessful response: ";
  ASSERT_TRUE(error.message().starts_with(prefix));
  EXPECT_EQ(base::utf8_scalar_count(error.message()) - prefix.size(), kWebTextResultLimit);
  EXPECT_TRUE(error.message().ends_with("... (truncated)"));
}

TEST(WebResults, JsonResultPassesSuccessAndFeedsBackFailure) {
  const Json good = {{"success", true}, {"query", "q"}};
  const auto result = json_result(good, "search");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value, good);
  EXPECT_FALSE(result->model_content.has_value());
  EXPECT_TRUE(result->metadata.empty());
  const auto failed = json_result(Json{{"success", false}, {"errors", {"quota"}}}, "search");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), tools::ToolError::Kind::feedback);
  EXPECT_EQ(failed.error().message(), "quota");
}

}  // namespace
}  // namespace quorvantis::bundles
