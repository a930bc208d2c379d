#include "quorvantis/context/config.hpp"

#include <gtest/gtest.h>

namespace quorvantis::context {
namespace {

using base::Json;

constexpr std::string_view kDefaultModelConfigJson =
    R"({"proactive_context_management_threshold":{"per_thousand":650},)"
    R"("compact_threshold":{"per_thousand":900},"cold_start_trim_seconds":3600,)"
    R"("stream_resume_on_error":false,"stream_resume_max_attempts":3,"max_images":20,)"
    R"("max_videos":1,"support_gif":true,"max_image_bytes":5242880,"max_image_dimension":8000,)"
    R"("split_large_images":true,"image_split_max_height":4096,"image_split_overlap":50})";

constexpr std::string_view kDefaultToolConfigJson =
    R"({"unavailable_tool_policy":"skip_and_report","skip_url_verification":true,)"
    R"("enable_load_document":false,"view_max_text_file_size":10485760,)"
    R"("view_relaxed_text_file_size":52428800,"view_relaxed_line_limit":5000,)"
    R"("view_relaxed_max_line_length":20000,"view_max_content_chars":60000,)"
    R"("view_relaxed_max_content_chars":250000,"edit_max_file_size":20971520,)"
    R"("grep_max_file_size":10485760,"view_max_inline_image_bytes":20971520,)"
    R"("view_max_inline_video_bytes":52428800,"view_max_inline_audio_bytes":52428800,)"
    R"("fetch_stream_chunk_size":65536,"fetch_max_inline_binary_bytes":31457280,)"
    R"("download_max_concurrency":4,"document_max_file_size":209715200,)"
    R"("filesystem_output_truncate_limit":20000,"grep_truncation_threshold":30000,)"
    R"("grep_truncated_line_max":300,"shell_output_truncate_limit":20000,)"
    R"("cold_start_tool_return_limit":500})";

template <class T>
T read(std::string_view text) {
  auto decoded = base::from_json_text<T>(text);
  EXPECT_TRUE(decoded) << text << ": " << (decoded ? "" : decoded.error().message);
  return decoded ? *decoded : T{};
}

std::string decode_error_message(auto decoded) {
  return decoded ? std::string("<no error>") : decoded.error().message;
}

TEST(ModelConfig, EmptyObjectIsTheDefault) {
  ModelConfig config = read<ModelConfig>("{}");
  EXPECT_TRUE(config.is_default());
  EXPECT_EQ(base::to_json_text(config), kDefaultModelConfigJson);
}

TEST(ModelConfig, NullThresholdIsUnsetAndSurvivesRoundTrip) {
  ModelConfig config = read<ModelConfig>(R"({"proactive_context_management_threshold":null})");
  EXPECT_EQ(config.proactive_context_management_threshold, std::nullopt);
  EXPECT_FALSE(config.is_default());
  const std::string text = base::to_json_text(config);
  EXPECT_NE(text.find(R"("proactive_context_management_threshold":null)"), std::string::npos);
  EXPECT_EQ(read<ModelConfig>(text), config);
  // The array form: the threshold is the second field.
  EXPECT_EQ(read<ModelConfig>("[null,null]").proactive_context_management_threshold, std::nullopt);
  EXPECT_EQ(read<ModelConfig>("[1000]").proactive_context_management_threshold,
            ModelConfig::kDefaultProactiveThreshold);
}

TEST(ModelConfig, FullRecordRoundTrips) {
  ModelConfig config;
  config.context_window = 200000;
  config.proactive_context_management_threshold = PerThousandRatio{700};
  config.stream_resume_prompt = "go on";
  config.capabilities = {ModelCapability::openai_prompt_cache_key, ModelCapability::vision};
  const std::string text = base::to_json_text(config);
  EXPECT_TRUE(text.starts_with(R"({"context_window":200000,)")) << text;
  EXPECT_TRUE(text.ends_with(
      R"("stream_resume_prompt":"go on","max_images":20,"max_videos":1,"support_gif":true,)"
      R"("max_image_bytes":5242880,"max_image_dimension":8000,"split_large_images":true,)"
      R"("image_split_max_height":4096,"image_split_overlap":50,)"
      R"("capabilities":["vision","openai_prompt_cache_key"]})")) << text;
  EXPECT_EQ(read<ModelConfig>(text), config);
  EXPECT_TRUE(config.has_capability(ModelCapability::vision));
  EXPECT_FALSE(config.has_capability(ModelCapability::image_url));
}

TEST(ModelConfig, ReadErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"capabilities":["telepathy"]})", "unknown variant `telepathy`"},
      {R"({"compact_threshold":{}})", "missing field `per_thousand`"},
      {R"({"compact_threshold":{"per_thousand":70000}})", "invalid value"},
      {R"({"max_images":"many"})", "invalid type"},
      {R"({"max_images":1,"max_images":2})", "duplicate field `max_images`"},
  };
  for (const auto& [text, message] : cases) {
    const std::string error = decode_error_message(base::from_json_text<ModelConfig>(text));
    EXPECT_NE(error.find(message), std::string::npos) << text << " gave " << error;
  }
}

TEST(ModelConfig, MergeFrom) {
  ModelConfig base_config;
  base_config.context_window = 100;
  base_config.stream_resume_prompt = "resume";
  base_config.capabilities = {ModelCapability::vision, ModelCapability::image_url};
  base_config.max_images = 5;

  ModelConfig overlay;  // default: keeps window, prompt and capabilities, resets the rest
  overlay.proactive_context_management_threshold.reset();
  ModelConfig merged = base_config;
  merged.merge_from(overlay);
  EXPECT_EQ(merged.context_window, 100u);
  EXPECT_EQ(merged.stream_resume_prompt, "resume");
  EXPECT_EQ(merged.capabilities, base_config.capabilities);
  EXPECT_EQ(merged.max_images, 20u);
  EXPECT_EQ(merged.proactive_context_management_threshold, std::nullopt);

  overlay.context_window = 7;
  overlay.capabilities = {ModelCapability::vision};
  merged.merge_from(overlay);
  EXPECT_EQ(merged.context_window, 7u);
  EXPECT_EQ(merged.capabilities, std::set<ModelCapability>{ModelCapability::vision});
}

TEST(ToolConfig, DefaultJsonAndServiceKeys) {
  EXPECT_EQ(base::to_json_text(ToolConfig{}), kDefaultToolConfigJson);
  EXPECT_TRUE(read<ToolConfig>("{}").is_default());

  ToolConfig config = read<ToolConfig>(
      R"({"brave_search_api_key":"secret-1","google_search_api_key":"secret-2",)"
      R"("google_search_cx":"cx","unavailable_tool_policy":"fail_run",)"
      R"("view_relaxed_text_patterns":["*.log"]})");
  EXPECT_EQ(config.brave_search_api_key, "secret-1");
  EXPECT_FALSE(config.is_default());
  const std::string text = base::to_json_text(config);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("api_key"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("google_search_cx":"cx")"), std::string::npos);
  EXPECT_NE(text.find(R"("view_relaxed_text_patterns":["*.log"])"), std::string::npos);
  EXPECT_EQ(base::to_json(config).count("brave_search_api_key"), 0u);

  ToolConfig back = read<ToolConfig>(text);
  EXPECT_EQ(back.brave_search_api_key, std::nullopt);
  EXPECT_EQ(back.unavailable_tool_policy, ToolAvailabilityPolicy::fail_run);

  const std::string error =
      decode_error_message(base::from_json_text<ToolConfig>(R"({"unavailable_tool_policy":"ignore"})"));
  EXPECT_EQ(error, "unknown variant `ignore`, expected `skip_and_report` or `fail_run`");
}

TEST(ToolConfig, RelaxedPatternRegistry) {
  ToolConfig config;
  config.view_relaxed_text_patterns = {"P"};
  config.register_view_relaxed_text_patterns("b", {"X"});
  config.register_view_relaxed_text_patterns("a", {"  Y\t", "", "   "});
  EXPECT_TRUE(ToolConfig{}.is_default());
  EXPECT_EQ(config.effective_view_relaxed_text_patterns(),
            (std::vector<std::string_view>{"P", "Y", "X"}));

  ToolConfig registered;
  registered.register_view_relaxed_text_patterns("owner", {"*.md", "*.md"});
  EXPECT_TRUE(registered.is_default());
  EXPECT_EQ(base::to_json_text(registered), kDefaultToolConfigJson);
  EXPECT_EQ(registered.effective_view_relaxed_text_patterns(),
            (std::vector<std::string_view>{"*.md", "*.md"}));

  registered.register_view_relaxed_text_patterns("owner", {" ", ""});
  EXPECT_TRUE(registered.relaxed_pattern_registry.empty());
  registered.register_view_relaxed_text_patterns("owner", {"x"});
  registered.register_view_relaxed_text_patterns("owner", {});
  EXPECT_TRUE(registered.relaxed_pattern_registry.empty());
  registered.unregister_view_relaxed_text_patterns("nobody");
}

TEST(SecurityConfig, ShellReview) {
  ShellReviewConfig review = read<ShellReviewConfig>("{}");
  EXPECT_FALSE(review.enabled);
  EXPECT_EQ(review.on_needs_approval, ShellReviewAction::defer);
  EXPECT_EQ(review.risk_threshold, ShellReviewRiskLevel::high);
  EXPECT_EQ(read<ShellReviewConfig>(R"({"risk_threshold":{"extra_high":null}})").risk_threshold,
            ShellReviewRiskLevel::extra_high);
  EXPECT_EQ(decode_error_message(base::from_json_text<ShellReviewConfig>(R"({"risk_threshold":"severe"})")),
            "unknown variant `severe`, expected one of `low`, `medium`, `high`, `extra_high`");

  SecurityConfig security;
  EXPECT_TRUE(security.is_default());
  EXPECT_EQ(base::to_json_text(security), "{}");
  security.shell_review = ShellReviewConfig{};
  EXPECT_FALSE(security.is_default());
  EXPECT_EQ(base::to_json_text(security),
            R"({"shell_review":{"enabled":false,"on_needs_approval":"defer","risk_threshold":"high"}})");
  EXPECT_EQ(read<SecurityConfig>(base::to_json_text(security)), security);
}

}  // namespace
}  // namespace quorvantis::context
