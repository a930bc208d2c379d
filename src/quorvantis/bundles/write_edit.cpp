#include "quorvantis/bundles/write_edit.hpp"

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kWriteTool = "write";
constexpr std::string_view kEditTool = "edit";
constexpr std::string_view kMultiEditTool = "multi_edit";

constexpr std::string_view kEmptyOldStringMessage =
    "old_string must be non-empty for replacement. In multi_edit, only the first edit may use an empty old_string to "
    "create a new file.";
constexpr std::string_view kOldStringNotFoundMessage =
    "old_string was not found in the current file content. Re-read the file with view, include the exact whitespace "
    "and indentation, then retry with a matching old_string.";
constexpr std::string_view kOldStringRepeatedMessage =
    "old_string appears multiple times. Add surrounding context so old_string is unique, or set replace_all=true if "
    "every occurrence should be replaced.";
constexpr std::string_view kFileExistsMessage =
    "file already exists. Use write with mode \"w\" to overwrite existing content, or choose a different file path for "
    "create operations.";
constexpr std::string_view kNoEditsMessage = "at least one edit is required";

base::Json write_edit_result(std::string_view flag, const std::string& file_path) {
  return base::Json{{std::string(flag), true}, {"file_path", file_path}};
}

tools::ToolOutcome write_edit_failure(tools::ToolError error) { return std::unexpected(std::move(error)); }

}  // namespace

std::expected<std::string, tools::ToolError> apply_replacement(std::string_view tool_name, std::string_view content,
                                                               std::string_view old_string, std::string_view new_string,
                                                               bool replace_all) {
  if (old_string.empty()) return std::unexpected(tool_feedback(tool_name, std::string(kEmptyOldStringMessage)));
  const std::size_t first = content.find(old_string);
  if (first == std::string_view::npos) {
    return std::unexpected(tool_feedback(tool_name, std::string(kOldStringNotFoundMessage)));
  }
  if (!replace_all && content.find(old_string, first + old_string.size()) != std::string_view::npos) {
    return std::unexpected(tool_feedback(tool_name, std::string(kOldStringRepeatedMessage)));
  }
  std::string out;
  out.reserve(content.size() + new_string.size());
  std::size_t copied = 0;
  for (std::size_t at = first; at != std::string_view::npos; at = content.find(old_string, copied)) {
    out.append(content.substr(copied, at - copied)).append(new_string);
    copied = at + old_string.size();
    if (!replace_all) break;
  }
  out.append(content.substr(copied));
  return out;
}

boost::asio::awaitable<std::expected<void, tools::ToolError>> ensure_file_missing(
    std::shared_ptr<environment::EnvironmentProvider> provider, std::string tool_name, std::string path) {
  auto stat = co_await provider->stat(std::move(path));
  if (stat) co_return std::unexpected(tool_feedback(tool_name, std::string(kFileExistsMessage)));
  if (stat.error().kind() == environment::EnvironmentError::Kind::not_found) co_return std::expected<void, tools::ToolError>();
  co_return std::unexpected(tool_environment_error(tool_name, stat.error()));
}

namespace {

boost::asio::awaitable<tools::ToolOutcome> run_write(tools::ToolContext context, WriteArgs args) {
  auto provider = required_environment_provider(context, kWriteTool);
  if (!provider) co_return write_edit_failure(std::move(provider.error()));
  bool append = false;
  if (args.mode && *args.mode != "w") {
    if (*args.mode != "a") {
      co_return write_edit_failure(tool_feedback(
          kWriteTool, fmt::format("unsupported write mode {}. Use mode \"w\" to overwrite or \"a\" to append.",
                                  base::debug_quote(*args.mode))));
    }
    append = true;
  }
  std::string text = std::move(args.content);
  if (append) {
    auto existing = co_await (*provider)->read_text(args.file_path);
    if (existing) {
      existing->append(text);
      text = std::move(*existing);
    } else if (existing.error().kind() != environment::EnvironmentError::Kind::not_found) {
      co_return write_edit_failure(tool_environment_error(kWriteTool, existing.error()));
    }
  }
  if (auto written = co_await (*provider)->write_text(args.file_path, std::move(text)); !written) {
    co_return write_edit_failure(tool_environment_error(kWriteTool, written.error()));
  }
  co_return tools::ToolResult(write_edit_result("written", args.file_path));
}

boost::asio::awaitable<tools::ToolOutcome> run_edit(tools::ToolContext context, EditArgs args) {
  auto provider = required_environment_provider(context, kEditTool);
  if (!provider) co_return write_edit_failure(std::move(provider.error()));
  if (args.old_string.empty()) {
    if (auto missing = co_await ensure_file_missing(*provider, std::string(kEditTool), args.file_path); !missing) {
      co_return write_edit_failure(std::move(missing.error()));
    }
    if (auto written = co_await (*provider)->write_text(args.file_path, std::move(args.new_string)); !written) {
      co_return write_edit_failure(tool_environment_error(kEditTool, written.error()));
    }
    co_return tools::ToolResult(write_edit_result("created", args.file_path));
  }
  auto text = co_await (*provider)->read_text(args.file_path);
  if (!text) co_return write_edit_failure(tool_environment_error(kEditTool, text.error()));
  auto replaced = apply_replacement(kEditTool, *text, args.old_string, args.new_string, args.replace_all);
  if (!replaced) co_return write_edit_failure(std::move(replaced.error()));
  if (auto written = co_await (*provider)->write_text(args.file_path, std::move(*replaced)); !written) {
    co_return write_edit_failure(tool_environment_error(kEditTool, written.error()));
  }
  co_return tools::ToolResult(write_edit_result("edited", args.file_path));
}

boost::asio::awaitable<tools::ToolOutcome> run_multi_edit(tools::ToolContext context, MultiEditArgs args) {
  auto provider = required_environment_provider(context, kMultiEditTool);
  if (!provider) co_return write_edit_failure(std::move(provider.error()));
  if (args.edits.empty()) co_return write_edit_failure(tool_feedback(kMultiEditTool, std::string(kNoEditsMessage)));

  std::string working;
  auto edit = args.edits.begin();
  if (edit->old_string.empty()) {
    if (auto missing = co_await ensure_file_missing(*provider, std::string(kMultiEditTool), args.file_path); !missing) {
      co_return write_edit_failure(std::move(missing.error()));
    }
    working = std::move(edit->new_string);
    ++edit;
  } else {
    auto text = co_await (*provider)->read_text(args.file_path);
    if (!text) co_return write_edit_failure(tool_environment_error(kMultiEditTool, text.error()));
    working = std::move(*text);
  }
  // Each edit sees the text the earlier ones produced; nothing is written until all succeeded.
  for (; edit != args.edits.end(); ++edit) {
    auto replaced = apply_replacement(kMultiEditTool, working, edit->old_string, edit->new_string, edit->replace_all);
    if (!replaced) co_return write_edit_failure(std::move(replaced.error()));
    working = std::move(*replaced);
  }
  if (auto written = co_await (*provider)->write_text(args.file_path, std::move(working)); !written) {
    co_return write_edit_failure(tool_environment_error(kMultiEditTool, written.error()));
  }
  co_return tools::ToolResult(write_edit_result("edited", args.file_path));
}

}  // namespace

tools::ToolPtr write_tool() {
  return static_strict_sequential_tool<WriteArgs>(std::string(kWriteTool), "Write a provider-scoped UTF-8 text file.",
                                                  kEnvironmentCapabilities, run_write);
}

tools::ToolPtr edit_tool() {
  return static_strict_sequential_tool<EditArgs>(std::string(kEditTool), "Perform exact string replacement in files.",
                                                 kEnvironmentCapabilities, run_edit);
}

tools::ToolPtr multi_edit_tool() {
  return static_strict_sequential_tool<MultiEditArgs>(std::string(kMultiEditTool),
                                                      "Perform multiple exact replacements in one file.",
                                                      kEnvironmentCapabilities, run_multi_edit);
}

}  // namespace quorvantis::bundles
