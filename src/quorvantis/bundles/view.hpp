#pragma once
// The `view` tool: text files page by page (a window of whole lines, each line and the page cut
// to their limits, with an object describing any partial read), media files through the media
// branch, and feedback for what it does not read. Paths that match the relaxed patterns (skill
// documents, for instance) are read with larger limits.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::uint64_t kViewDefaultLineLimit = 300;
inline constexpr std::uint64_t kViewDefaultMaxLineLength = 2000;

struct ViewArgs {
  std::string file_path;
  std::optional<std::uint64_t> line_offset;
  std::uint64_t line_limit = kViewDefaultLineLimit;
  std::uint64_t max_line_length = kViewDefaultMaxLineLength;
  std::optional<std::string> instructions;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = ViewArgs;
    return std::make_tuple(
        field("file_path", &A::file_path)
            .also_read_as("path")
            .described("Relative path to the file to read."),
        field("line_offset", &A::line_offset)
            .shows_default()
            .nullable_in_schema()
            .with_format("uint")
            .described("Line number to start reading from (0-indexed)."),
        field("line_limit", &A::line_limit)
            .defaulted_in_schema()
            .with_format("uint")
            .described("Maximum number of lines to read."),
        field("max_line_length", &A::max_line_length)
            .defaulted_in_schema()
            .with_format("uint")
            .described("Maximum length of each line before truncation."),
        field("instructions", &A::instructions)
            .shows_default()
            .nullable_in_schema()
            .described("Optional analysis instructions for image, video, or audio files."));
  }
};

// A page of a text file, and the object describing it unless it is the whole file unchanged.
struct TextSelection {
  std::string page;
  std::optional<base::Json> paged_read;

  // The page as a JSON string, or the object (which holds the page as its "content").
  static tools::ToolResult into_tool_result(TextSelection selection);
};

// Lengths are in Unicode scalar values; a line keeps its line feed and counts it.
TextSelection select_text_lines(std::string_view path, std::string_view text, std::uint64_t file_size,
                                std::optional<std::uint64_t> line_offset, std::uint64_t line_limit,
                                std::uint64_t max_line_length, std::uint64_t max_content_chars);

// Whether a candidate form of the path matches a relaxed pattern; a pattern that cannot be
// evaluated is an execution error. Without patterns the provider is not asked.
std::expected<bool, tools::ToolError> uses_relaxed_text_limits(const environment::EnvironmentProvider& provider,
                                                               std::string_view path,
                                                               const context::ToolConfig& config);

// The handler of `view`.
boost::asio::awaitable<tools::ToolOutcome> read_text(tools::ToolContext tool_context, ViewArgs args);

tools::ToolPtr view_tool();

}  // namespace quorvantis::bundles
