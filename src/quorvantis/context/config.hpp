#pragma once
// The configuration records an agent context carries: what the model can take and when to manage
// the context (`ModelConfig`), limits and service settings of the first-party tools
// (`ToolConfig`), and the model review of shell commands (`SecurityConfig`).

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/record.hpp"

namespace quorvantis::context {

// A ratio in thousandths.
struct PerThousandRatio {
  std::uint16_t per_thousand = 0;

  bool operator==(const PerThousandRatio&) const = default;

  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("per_thousand", &PerThousandRatio::per_thousand));
  }
};

enum class ModelCapability {
  vision,
  video_understanding,
  document_understanding,
  audio_understanding,
  image_url,
  video_url,
  reasoning_required,
  reasoning_foreign_unsupported,
  openai_prompt_cache_key,
};
BOOST_DESCRIBE_ENUM(ModelCapability, vision, video_understanding, document_understanding,
                    audio_understanding, image_url, video_url, reasoning_required,
                    reasoning_foreign_unsupported, openai_prompt_cache_key)

struct ModelConfig {
  static constexpr PerThousandRatio kDefaultProactiveThreshold{650};

  std::optional<std::uint64_t> context_window;
  // Unset is a choice of its own (no proactive management), distinct from the default.
  std::optional<PerThousandRatio> proactive_context_management_threshold =
      kDefaultProactiveThreshold;
  PerThousandRatio compact_threshold{900};
  std::uint64_t cold_start_trim_seconds = 3600;
  bool stream_resume_on_error = false;
  std::uint64_t stream_resume_max_attempts = 3;
  std::optional<std::string> stream_resume_prompt;
  std::uint64_t max_images = 20;
  std::uint64_t max_videos = 1;
  bool support_gif = true;
  std::uint64_t max_image_bytes = 5242880;
  std::uint64_t max_image_dimension = 8000;
  bool split_large_images = true;
  std::uint64_t image_split_max_height = 4096;
  std::uint64_t image_split_overlap = 50;
  std::set<ModelCapability> capabilities;

  bool operator==(const ModelConfig&) const = default;

  bool is_default() const { return *this == ModelConfig{}; }
  // Overlays `other`: the context window, resume prompt and capabilities only when `other` sets
  // them, every other field always.
  void merge_from(const ModelConfig& other);
  bool has_capability(ModelCapability capability) const {
    return capabilities.contains(capability);
  }

  // A missing proactive threshold reads as the default and null as unset; unset is written as null.
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using M = ModelConfig;
    return std::make_tuple(
        field("context_window", &M::context_window),
        field("proactive_context_management_threshold", &M::proactive_context_management_threshold)
            .null_is_unset(),
        field("compact_threshold", &M::compact_threshold).defaulted(),
        field("cold_start_trim_seconds", &M::cold_start_trim_seconds).defaulted(),
        field("stream_resume_on_error", &M::stream_resume_on_error).defaulted(),
        field("stream_resume_max_attempts", &M::stream_resume_max_attempts).defaulted(),
        field("stream_resume_prompt", &M::stream_resume_prompt),
        field("max_images", &M::max_images).defaulted(),
        field("max_videos", &M::max_videos).defaulted(),
        field("support_gif", &M::support_gif).defaulted(),
        field("max_image_bytes", &M::max_image_bytes).defaulted(),
        field("max_image_dimension", &M::max_image_dimension).defaulted(),
        field("split_large_images", &M::split_large_images).defaulted(),
        field("image_split_max_height", &M::image_split_max_height).defaulted(),
        field("image_split_overlap", &M::image_split_overlap).defaulted(),
        field("capabilities", &M::capabilities).defaulted().skip_if_empty());
  }
};

enum class ToolAvailabilityPolicy { skip_and_report, fail_run };
BOOST_DESCRIBE_ENUM(ToolAvailabilityPolicy, skip_and_report, fail_run)

struct ToolConfig {
  ToolAvailabilityPolicy unavailable_tool_policy = ToolAvailabilityPolicy::skip_and_report;
  bool skip_url_verification = true;
  bool enable_load_document = false;
  std::optional<std::string> image_understanding_model;
  std::optional<std::string> video_understanding_model;
  std::optional<std::string> audio_understanding_model;
  // Service keys are read but never written, so persisted configuration never holds them.
  std::optional<std::string> google_search_api_key;
  std::optional<std::string> google_search_cx;
  std::optional<std::string> tavily_api_key;
  std::optional<std::string> brave_search_api_key;
  std::optional<std::string> pixabay_api_key;
  std::optional<std::string> rapidapi_api_key;
  std::optional<std::string> firecrawl_api_key;
  std::uint64_t view_max_text_file_size = 10485760;
  std::vector<std::string> view_relaxed_text_patterns;
  std::uint64_t view_relaxed_text_file_size = 52428800;
  std::uint64_t view_relaxed_line_limit = 5000;
  std::uint64_t view_relaxed_max_line_length = 20000;
  std::uint64_t view_max_content_chars = 60000;
  std::uint64_t view_relaxed_max_content_chars = 250000;
  std::uint64_t edit_max_file_size = 20971520;
  std::uint64_t grep_max_file_size = 10485760;
  std::uint64_t view_max_inline_image_bytes = 20971520;
  std::uint64_t view_max_inline_video_bytes = 52428800;
  std::uint64_t view_max_inline_audio_bytes = 52428800;
  std::uint64_t fetch_stream_chunk_size = 65536;
  std::uint64_t fetch_max_inline_binary_bytes = 31457280;
  std::uint64_t download_max_concurrency = 4;
  std::uint64_t document_max_file_size = 209715200;
  std::uint64_t filesystem_output_truncate_limit = 20000;
  std::uint64_t grep_truncation_threshold = 30000;
  std::uint64_t grep_truncated_line_max = 300;
  std::uint64_t shell_output_truncate_limit = 20000;
  std::uint64_t cold_start_tool_return_limit = 500;
  // Patterns registered at run time by other components, by owner; never serialized.
  std::map<std::string, std::vector<std::string>, std::less<>> relaxed_pattern_registry;

  // Whether every serialized field has its default; the registry does not count.
  bool is_default() const;

  // Stores the owner's trimmed, non-empty patterns, or removes the owner when none remain.
  void register_view_relaxed_text_patterns(std::string_view owner,
                                           const std::vector<std::string>& patterns);
  void unregister_view_relaxed_text_patterns(std::string_view owner);
  // The configured patterns, then each owner's, owners in byte order; views into this record.
  std::vector<std::string_view> effective_view_relaxed_text_patterns() const;

  bool operator==(const ToolConfig&) const = default;

  // Service keys are read but never written, so no persisted tool configuration holds them.
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = ToolConfig;
    return std::make_tuple(
        field("unavailable_tool_policy", &T::unavailable_tool_policy).defaulted(),
        field("skip_url_verification", &T::skip_url_verification).defaulted(),
        field("enable_load_document", &T::enable_load_document).defaulted(),
        field("image_understanding_model", &T::image_understanding_model),
        field("video_understanding_model", &T::video_understanding_model),
        field("audio_understanding_model", &T::audio_understanding_model),
        field("google_search_api_key", &T::google_search_api_key).read_only(),
        field("google_search_cx", &T::google_search_cx),
        field("tavily_api_key", &T::tavily_api_key).read_only(),
        field("brave_search_api_key", &T::brave_search_api_key).read_only(),
        field("pixabay_api_key", &T::pixabay_api_key).read_only(),
        field("rapidapi_api_key", &T::rapidapi_api_key).read_only(),
        field("firecrawl_api_key", &T::firecrawl_api_key).read_only(),
        field("view_max_text_file_size", &T::view_max_text_file_size).defaulted(),
        field("view_relaxed_text_patterns", &T::view_relaxed_text_patterns).defaulted().skip_if_empty(),
        field("view_relaxed_text_file_size", &T::view_relaxed_text_file_size).defaulted(),
        field("view_relaxed_line_limit", &T::view_relaxed_line_limit).defaulted(),
        field("view_relaxed_max_line_length", &T::view_relaxed_max_line_length).defaulted(),
        field("view_max_content_chars", &T::view_max_content_chars).defaulted(),
        field("view_relaxed_max_content_chars", &T::view_relaxed_max_content_chars).defaulted(),
        field("edit_max_file_size", &T::edit_max_file_size).defaulted(),
        field("grep_max_file_size", &T::grep_max_file_size).defaulted(),
        field("view_max_inline_image_bytes", &T::view_max_inline_image_bytes).defaulted(),
        field("view_max_inline_video_bytes", &T::view_max_inline_video_bytes).defaulted(),
        field("view_max_inline_audio_bytes", &T::view_max_inline_audio_bytes).defaulted(),
        field("fetch_stream_chunk_size", &T::fetch_stream_chunk_size).defaulted(),
        field("fetch_max_inline_binary_bytes", &T::fetch_max_inline_binary_bytes).defaulted(),
        field("download_max_concurrency", &T::download_max_concurrency).defaulted(),
        field("document_max_file_size", &T::document_max_file_size).defaulted(),
        field("filesystem_output_truncate_limit", &T::filesystem_output_truncate_limit).defaulted(),
        field("grep_truncation_threshold", &T::grep_truncation_threshold).defaulted(),
        field("grep_truncated_line_max", &T::grep_truncated_line_max).defaulted(),
        field("shell_output_truncate_limit", &T::shell_output_truncate_limit).defaulted(),
        field("cold_start_tool_return_limit", &T::cold_start_tool_return_limit).defaulted());
  }
};

enum class ShellReviewAction { defer, deny };
BOOST_DESCRIBE_ENUM(ShellReviewAction, defer, deny)

enum class ShellReviewRiskLevel { low, medium, high, extra_high };
BOOST_DESCRIBE_ENUM(ShellReviewRiskLevel, low, medium, high, extra_high)

struct ShellReviewConfig {
  bool enabled = false;
  std::optional<std::string> model;
  ShellReviewAction on_needs_approval = ShellReviewAction::defer;
  ShellReviewRiskLevel risk_threshold = ShellReviewRiskLevel::high;
  std::optional<std::string> system_prompt;

  bool operator==(const ShellReviewConfig&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("enabled", &ShellReviewConfig::enabled).defaulted(),
        field("model", &ShellReviewConfig::model),
        field("on_needs_approval", &ShellReviewConfig::on_needs_approval).defaulted(),
        field("risk_threshold", &ShellReviewConfig::risk_threshold).defaulted(),
        field("system_prompt", &ShellReviewConfig::system_prompt));
  }
};

struct SecurityConfig {
  std::optional<ShellReviewConfig> shell_review;

  bool operator==(const SecurityConfig&) const = default;

  bool is_default() const { return !shell_review.has_value(); }

  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("shell_review", &SecurityConfig::shell_review));
  }
};

}  // namespace quorvantis::context

QUORVANTIS_DECLARE_RECORD(quorvantis::context::PerThousandRatio);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::ModelConfig);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::ToolConfig);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::ShellReviewConfig);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::SecurityConfig);
