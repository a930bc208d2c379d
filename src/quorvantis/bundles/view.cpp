#include "quorvantis/bundles/view.hpp"

#include <mutex>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/media.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kViewTool = "view";
constexpr std::string_view kViewDescription =
    "Read a provider-scoped file. Text reads support pagination and truncation metadata; image, video, and audio "
    "files are loaded through the active environment and either attached for native model media support or analyzed "
    "by the configured fallback client.";
constexpr std::uint64_t kBinaryProbeBytes = 8192;
constexpr std::string_view kLineTruncatedMarker = "... (line truncated)\n";
constexpr std::string_view kContentTruncatedMarker = "\n... (content truncated)";
constexpr std::string_view kPagedReadSystemText = "Increase the line_limit and max_line_length if you need more context.";
// Skills register one pattern per directory before every request; the cache is dropped whole when
// it fills, which only a churn of distinct patterns can cause.
constexpr std::size_t kRelaxedPatternCacheCapacity = 256;

tools::ToolOutcome view_failure(tools::ToolError error) { return std::unexpected(std::move(error)); }

std::string_view view_last_path_component(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

using CompiledRelaxedPattern = environment::EnvironmentResult<std::shared_ptr<const environment::PathPattern>>;

// The compiled pattern, from the process-wide cache when it was compiled before. Patterns that do
// not compile are not kept.
CompiledRelaxedPattern cached_relaxed_pattern(std::string_view text) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const environment::PathPattern>, std::less<>> cache;
  {
    std::lock_guard lock(mutex);
    if (const auto found = cache.find(text); found != cache.end()) return found->second;
  }
  auto compiled = environment::PathPattern::compile(text);
  if (!compiled) return base::forward_error(std::move(compiled));
  auto shared = std::make_shared<const environment::PathPattern>(std::move(*compiled));
  std::lock_guard lock(mutex);
  if (cache.size() >= kRelaxedPatternCacheCapacity) cache.clear();
  cache.emplace(std::string(text), shared);
  return shared;
}

// The limits of one text read.
struct TextReadLimits {
  std::uint64_t file_size = 0;
  std::uint64_t line_limit = 0;
  std::uint64_t max_line_length = 0;
  std::uint64_t max_content_chars = 0;
};

TextReadLimits text_read_limits(const ViewArgs& args, const context::ToolConfig& config, bool relaxed) {
  if (!relaxed) {
    return {config.view_max_text_file_size, args.line_limit, args.max_line_length, config.view_max_content_chars};
  }
  // An explicit 300 or 2000 reads like the default.
  return {config.view_relaxed_text_file_size,
          args.line_limit == kViewDefaultLineLimit ? config.view_relaxed_line_limit : args.line_limit,
          args.max_line_length == kViewDefaultMaxLineLength ? config.view_relaxed_max_line_length
                                                            : args.max_line_length,
          config.view_relaxed_max_content_chars};
}

boost::asio::awaitable<tools::ToolOutcome> read_text_file(std::shared_ptr<environment::EnvironmentProvider> provider,
                                                          const ViewArgs& args, const environment::FileStat& stat,
                                                          const context::ToolConfig& config) {
  auto head = co_await provider->read_bytes(args.file_path, 0, kBinaryProbeBytes);
  if (!head) co_return view_failure(tool_environment_error(kViewTool, head.error()));
  if (head->find('\0') != std::string::npos) {
    co_return view_failure(tool_feedback(
        kViewTool, fmt::format("{} appears to be a binary file. Use an appropriate file-specific tool instead: "
                               "pdf_convert for PDFs, office_to_markdown for Office/EPUB documents, media understanding "
                               "for images/audio/video, or shell tools such as xxd for hex inspection.",
                               args.file_path)));
  }
  const auto relaxed = uses_relaxed_text_limits(*provider, args.file_path, config);
  if (!relaxed) co_return view_failure(relaxed.error());
  const TextReadLimits limits = text_read_limits(args, config, *relaxed);
  if (stat.size > limits.file_size) {
    co_return view_failure(tool_feedback(
        kViewTool, fmt::format("file is too large to inspect safely ({}). Maximum supported text view size is {}. Use "
                               "shell tools such as head, tail, or sed -n to read portions of this file, or narrow "
                               "the request if a range-capable tool is available.",
                               format_size(stat.size), format_size(limits.file_size))));
  }
  auto text = co_await provider->read_text(args.file_path);
  if (!text) co_return view_failure(tool_environment_error(kViewTool, text.error()));
  co_return TextSelection::into_tool_result(select_text_lines(args.file_path, *text, stat.size, args.line_offset,
                                                              limits.line_limit, limits.max_line_length,
                                                              limits.max_content_chars));
}

}  // namespace

tools::ToolResult TextSelection::into_tool_result(TextSelection selection) {
  if (!selection.paged_read) return tools::ToolResult(base::Json(std::move(selection.page)));
  return tools::ToolResult(std::move(*selection.paged_read));
}

TextSelection select_text_lines(std::string_view path, std::string_view text, std::uint64_t file_size,
                                std::optional<std::uint64_t> line_offset, std::uint64_t line_limit,
                                std::uint64_t max_line_length, std::uint64_t max_content_chars) {
  const std::uint64_t offset = line_offset.value_or(0);
  const std::uint64_t window_end = base::saturating_add(offset, line_limit);
  std::string page;
  std::uint64_t page_chars = 0;
  std::uint64_t total_lines = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t shown_lines = 0;
  bool lines_truncated = false;

  // The window line [start, end) of `line_chars` characters joins the page, cut when too long. Once
  // the page is over its limit nothing more is added: it will be cut anyway.
  const auto take_line = [&](std::size_t start, std::size_t end, std::uint64_t line_chars) {
    ++shown_lines;
    if (page_chars > max_content_chars) return;
    const std::string_view line = text.substr(start, end - start);
    if (line_chars > max_line_length) {
      page.append(base::utf8_prefix_scalars(line, max_line_length)).append(kLineTruncatedMarker);
      page_chars += max_line_length + kLineTruncatedMarker.size();
      lines_truncated = true;
    } else {
      page.append(line);
      page_chars += line_chars;
    }
  };

  // One pass: line starts and characters are counted together.
  std::size_t line_start = 0;
  std::uint64_t line_start_chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    ++total_chars;
    if (byte >= 0x80) {
      const std::size_t n = base::utf8_sequence_length(text, i);
      i += n == 0 ? 1 : n;
      continue;
    }
    ++i;
    if (byte != '\n') continue;
    if (total_lines >= offset && total_lines < window_end) take_line(line_start, i, total_chars - line_start_chars);
    ++total_lines;
    line_start = i;
    line_start_chars = total_chars;
  }
  if (line_start < text.size()) {
    if (total_lines >= offset && total_lines < window_end) {
      take_line(line_start, text.size(), total_chars - line_start_chars);
    }
    ++total_lines;
  }

  const bool content_truncated = page_chars > max_content_chars;
  if (content_truncated) {
    page.resize(base::utf8_prefix_scalars(page, max_content_chars).size());
    page.append(kContentTruncatedMarker);
  }
  if (!content_truncated && !lines_truncated && offset == 0 && total_lines <= line_limit) {
    return TextSelection{std::move(page), std::nullopt};
  }

  const std::uint64_t end_line = shown_lines == 0 ? offset + 1 : offset + shown_lines;
  base::Json paged_read = base::Json::object();
  paged_read["metadata"] = {
      {"file_path", view_last_path_component(path)},
      {"total_lines", total_lines},
      {"total_characters", total_chars},
      {"file_size_bytes", file_size},
      {"current_segment",
       {{"start_line", offset + 1},
        {"end_line", end_line},
        {"lines_to_show", shown_lines},
        {"has_more_content", end_line < total_lines}}},
      {"reading_parameters",
       {{"line_offset", offset > 0 ? base::Json(offset) : base::Json(nullptr)}, {"line_limit", line_limit}}},
      {"truncation_info",
       {{"lines_truncated", lines_truncated},
        {"content_truncated", content_truncated},
        {"max_line_length", max_line_length}}},
  };
  paged_read["system"] = kPagedReadSystemText;
  paged_read["content"] = page;
  return TextSelection{std::move(page), std::move(paged_read)};
}

std::expected<bool, tools::ToolError> uses_relaxed_text_limits(const environment::EnvironmentProvider& provider,
                                                               std::string_view path,
                                                               const context::ToolConfig& config) {
  const auto patterns = config.effective_view_relaxed_text_patterns();
  if (patterns.empty()) return false;
  const auto candidates = provider.path_match_candidates(std::string(path));
  for (const auto pattern : patterns) {
    const auto compiled = cached_relaxed_pattern(pattern);
    if (!compiled) return std::unexpected(tool_execution_error(kViewTool, compiled.error()));
    for (const auto& candidate : candidates) {
      const auto matched = (*compiled)->matches(candidate);
      if (!matched) return std::unexpected(tool_execution_error(kViewTool, matched.error()));
      if (*matched) return true;
    }
  }
  return false;
}

boost::asio::awaitable<tools::ToolOutcome> read_text(tools::ToolContext tool_context, ViewArgs args) {
  auto provider = required_environment_provider(tool_context, kViewTool);
  if (!provider) co_return view_failure(std::move(provider.error()));
  auto config = tool_config_from_context(tool_context, kViewTool);
  if (!config) co_return view_failure(std::move(config.error()));
  auto stat = co_await (*provider)->stat(args.file_path);
  if (!stat) {
    if (stat.error().kind() == environment::EnvironmentError::Kind::not_found) {
      co_return view_failure(tool_feedback(
          kViewTool, fmt::format("file not found: {}. Verify the path with ls/glob, then call view with an existing "
                                 "file path.",
                                 args.file_path)));
    }
    co_return view_failure(tool_environment_error(kViewTool, stat.error()));
  }
  if (stat->is_dir) {
    co_return view_failure(tool_feedback(
        kViewTool, fmt::format("path is a directory, not a file: {}. Use ls to list directory entries, then call view "
                               "on a specific file.",
                               args.file_path)));
  }
  switch (classify_view_path(args.file_path)) {
    case ViewPathKind::pdf:
      co_return view_failure(tool_feedback(
          kViewTool,
          fmt::format("PDF files are not parsed by view: {}. Use pdf_convert for provider-scoped PDF conversion.",
                      args.file_path)));
    case ViewPathKind::document:
      co_return view_failure(tool_feedback(
          kViewTool, fmt::format("Office and EPUB files are not parsed by view: {}. Use office_to_markdown for "
                                 "provider-scoped conversion.",
                                 args.file_path)));
    case ViewPathKind::image:
    case ViewPathKind::video:
    case ViewPathKind::audio:
    {
      // Named, not braced in the co_await: GCC 12 destroys such a temporary twice.
      ViewMediaArgs media_args{std::move(args.file_path), std::move(args.instructions)};
      co_return co_await read_media_file(tool_context, *provider, std::move(media_args), std::move(*stat),
                                         std::move(*config));
    }
    case ViewPathKind::text:
    case ViewPathKind::other:
      break;
  }
  co_return co_await read_text_file(*provider, args, *stat, *config);
}

tools::ToolPtr view_tool() {
  return static_strict_tool<ViewArgs>(std::string(kViewTool), std::string(kViewDescription), kEnvironmentCapabilities,
                                      read_text);
}

}  // namespace quorvantis::bundles
