#pragma once
// Holding tool results to a budget. The shell and web guards measure characters (Unicode scalar
// values) of the compact JSON text; the filesystem previews measure its bytes. Full output that
// does not fit can be saved to a scratch file in the environment, which the model reads with
// `view`.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/error.hpp"

namespace quorvantis::bundles {

// ---- Measuring ----

// Compact, keys in byte order; only `"`, `\` and control characters escaped.
std::string dump_tool_output(const base::Json& value);
std::size_t tool_output_chars(const base::Json& value);
std::size_t tool_output_bytes(const base::Json& value);

// ---- Texts (budgets in characters) ----

// The guidance after the text: joined by ". " unless the text ends a sentence, then by a space.
std::string append_guidance(std::string_view text, std::string_view guidance);

// Keeps the head and ends with the marker.
std::string truncate_text_to_budget(std::string_view text, std::size_t budget_chars, std::string_view marker);
// Keeps head and tail around the marker (shortened to "…" or nothing when the budget is tiny).
std::string truncate_text_ends_to_budget(std::string_view text, std::size_t budget_chars, std::string_view marker);
// The first `maximum_chars` characters and "..." when the text is longer.
std::string truncate_chars(std::string_view text, std::size_t maximum_chars);

using TextTruncation = std::string (*)(std::string_view text, std::size_t budget_chars, std::string_view marker);

// Shrinks the named string fields of an object evenly until its compact text has at most
// `limit_chars` characters; each pass cuts from the full texts with a budget 80 % of the last.
// When even that fails, every such field becomes the marker without surrounding line feeds.
base::Json fit_text_fields_to_limit_with(base::Json value, std::span<const std::string_view> field_names,
                                         std::size_t limit_chars, std::string_view marker, TextTruncation truncate);

// ---- Scratch files ----

// "{prefix}-{32 hex digits}.{extension without leading dots}".
std::string scratch_file_name(std::string_view prefix, std::string_view extension);
// Saves the content under a fresh scratch name; the path the provider gives, or none without a
// provider or when it fails (the caller then says the data was not saved).
boost::asio::awaitable<std::optional<std::string>> write_scratch_output(
    std::shared_ptr<environment::EnvironmentProvider> provider, std::string prefix, std::string extension,
    std::string content);

// What the shell and web guards put into a shrunken result.
std::string oversize_notice(std::size_t size_chars, std::string_view label, bool saved);

// ---- Filesystem previews (limits in bytes) ----

// Sets the key when the object then still fits; otherwise leaves it exactly as it was.
void insert_if_fits(base::Json& target, std::string_view key, base::Json value, std::size_t limit_bytes);
// An execution error when the minimum response of the tool does not fit.
std::expected<void, tools::ToolError> ensure_preview_fits(std::string_view tool_name, const base::Json& value,
                                                          std::size_t limit_bytes);
std::expected<void, tools::ToolError> insert_required(base::Json& target, std::string_view tool_name,
                                                      std::string_view key, base::Json value, std::size_t limit_bytes);

// How many leading items fit in a preview whose compact text is `preview_bytes` long with its
// list still empty and its "showing" count 0: each item adds its compact length, a comma after
// the first, and the extra digits of the count.
std::size_t leading_items_that_fit(std::size_t preview_bytes, std::span<const base::Json> items,
                                   std::size_t limit_bytes);

// {"path", "line_number", "matching_line"} of a grep match, the line cut to `max_line_chars`.
base::Json simplify_grep_match(const base::Json& match, std::size_t max_line_chars);

// The grep answer that fits `limit_bytes`: the skeleton (which must fit), then root, pattern,
// output_file_path, notice and as many leading matches as fit. `total_size_bytes` is the size of
// the full result the notice reports.
std::expected<base::Json, tools::ToolError> build_grep_preview(std::string_view root, std::string_view pattern,
                                                               const std::vector<base::Json>& matches,
                                                               std::optional<base::Json> system_reminder,
                                                               std::optional<std::string> output_file_path,
                                                               std::size_t total_size_bytes, std::size_t limit_bytes);

}  // namespace quorvantis::bundles
