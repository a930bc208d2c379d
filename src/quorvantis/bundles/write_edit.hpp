#pragma once
// The three tools through which the model changes text files: `write` (overwrite or append),
// `edit` (one exact replacement, or creating a file) and `multi_edit` (a sequence of exact
// replacements written once, all or nothing). Matching is byte for byte, with no normalisation.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

struct WriteArgs {
  std::string file_path;
  std::string content;
  std::optional<std::string> mode;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("file_path", &WriteArgs::file_path).also_read_as("path").described("Relative path to the file to write."),
        field("content", &WriteArgs::content).described("Content to write to the file."),
        field("mode", &WriteArgs::mode).described("'w' for write/overwrite, 'a' for append."));
  }
};

struct EditArgs {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("file_path", &EditArgs::file_path).also_read_as("path").described("Relative path to the file to edit."),
        field("old_string", &EditArgs::old_string).described("Text to replace. Empty string creates a new file."),
        field("new_string", &EditArgs::new_string).described("New text to replace the old text with."),
        field("replace_all", &EditArgs::replace_all).defaulted_in_schema().described("Replace all occurrences."));
  }
};

struct EditItemArgs {
  static constexpr std::string_view kName = "EditItemArgs";
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("old_string", &EditItemArgs::old_string)
            .described("Text to replace. Empty string is only allowed for the first create operation."),
        field("new_string", &EditItemArgs::new_string).described("New text to replace the old text with."),
        field("replace_all", &EditItemArgs::replace_all).defaulted_in_schema().described("Replace all occurrences."));
  }
};

struct MultiEditArgs {
  std::string file_path;
  std::vector<EditItemArgs> edits;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("file_path", &MultiEditArgs::file_path).also_read_as("path").described("Relative path to the file to edit."),
        field("edits", &MultiEditArgs::edits).described("Array of edit operations to perform in sequence."));
  }
};

// The content with `old_string` replaced: every non-overlapping occurrence with `replace_all`,
// else the only one; feedback when it is empty, absent or (without `replace_all`) repeated.
std::expected<std::string, tools::ToolError> apply_replacement(std::string_view tool_name, std::string_view content,
                                                               std::string_view old_string, std::string_view new_string,
                                                               bool replace_all);

// Succeeds only when the path does not exist; feedback when it does, the environment error else.
boost::asio::awaitable<std::expected<void, tools::ToolError>> ensure_file_missing(
    std::shared_ptr<environment::EnvironmentProvider> provider, std::string tool_name, std::string path);

tools::ToolPtr write_tool();
tools::ToolPtr edit_tool();
tools::ToolPtr multi_edit_tool();

}  // namespace quorvantis::bundles
