#pragma once
// What the web tools make of what they fetched: whether a media type is text, text results held to
// the tool-output budget, and service answers that report failure turned into model feedback.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

// Characters of compact JSON a web tool's text result may take.
inline constexpr std::size_t kWebTextResultLimit = 20000;

// Text, JSON, XML, HTML, JavaScript or form data, by the media type's name.
bool is_text_like(const std::optional<std::string>& content_type);

// The value when its compact text fits the budget; otherwise the full text of `text_field` goes to
// a scratch file and the object comes back with that field cut (ending with `marker`), "truncated",
// "tips", "output_file_path" when saved, and "total_length" kept. Never fails.
boost::asio::awaitable<base::Json> guard_text_result(base::Json value, const tools::ToolContext& tool_context,
                                                     std::string_view tool_name, std::string_view extension,
                                                     std::string_view text_field, std::string_view label,
                                                     std::string_view marker);

// Lenient reads of a service answer's members: a member that is missing, or not a string, or of a
// value that is not an object, reads as "" or none.
std::string web_json_text(const base::Json& object, std::string_view name);
std::optional<std::string> web_json_optional_text(const base::Json& object, std::string_view name);

// Feedback from a service answer that reports failure: its "message", "error" or "errors", else
// the answer itself (cut to the budget).
tools::ToolError unsuccessful_tool_result(std::string_view tool_name, const base::Json& value);

// A service answer as the tool's result, or the feedback of `unsuccessful_tool_result` when its
// "success" is false.
std::expected<tools::ToolResult, tools::ToolError> json_result(base::Json value, std::string_view tool_name);

}  // namespace quorvantis::bundles
