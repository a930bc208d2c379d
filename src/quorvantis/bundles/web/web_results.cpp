#include "quorvantis/bundles/web/web_results.hpp"

#include <array>

#include <fmt/format.h>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/output.hpp"

namespace quorvantis::bundles {

bool is_text_like(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  const std::string lower = base::ascii_lowercase(*content_type);
  if (lower.starts_with("text/")) return true;
  constexpr std::array<std::string_view, 5> kTextualParts = {"json", "xml", "html", "javascript",
                                                             "x-www-form-urlencoded"};
  for (const auto part : kTextualParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

boost::asio::awaitable<base::Json> guard_text_result(base::Json value, const tools::ToolContext& tool_context,
                                                     std::string_view tool_name, std::string_view extension,
                                                     std::string_view text_field, std::string_view label,
                                                     std::string_view marker) {
  if (tool_output_chars(value) <= kWebTextResultLimit) co_return value;
  std::string full_text;
  if (value.is_object()) {
    const auto field = value.find(text_field);
    if (field != value.end() && field->is_string()) full_text = field->get<std::string>();
  }
  const std::size_t full_chars = base::utf8_scalar_count(full_text);
  auto saved = co_await write_scratch_output(environment_provider_from_context(tool_context), std::string(tool_name),
                                             std::string(extension), std::move(full_text));
  if (!value.is_object()) value = base::Json{{"result", std::move(value)}};
  value["truncated"] = true;
  if (saved) value["output_file_path"] = *saved;
  std::size_t total = full_chars;
  if (const auto length = value.find("total_length"); length != value.end() && length->is_number_integer() && length->get<std::int64_t>() >= 0) {
    total = length->get<std::uint64_t>();
  }
  value["tips"] = oversize_notice(total, label, saved.has_value());
  const std::array<std::string_view, 1> fields = {text_field};
  co_return fit_text_fields_to_limit_with(std::move(value), fields, kWebTextResultLimit, marker,
                                          &truncate_text_to_budget);
}

std::optional<std::string> web_json_optional_text(const base::Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string web_json_text(const base::Json& object, std::string_view name) {
  return web_json_optional_text(object, name).value_or(std::string());
}

tools::ToolError unsuccessful_tool_result(std::string_view tool_name, const base::Json& value) {
  if (value.is_object()) {
    for (const auto key : {"message", "error"}) {
      const auto found = value.find(key);
      if (found != value.end() && found->is_string()) return tool_feedback(tool_name, found->get<std::string>());
    }
    if (const auto errors = value.find("errors"); errors != value.end() && errors->is_array()) {
      std::string joined;
      for (const auto& error : *errors) {
        if (!error.is_string()) continue;
        if (!joined.empty()) joined += "; ";
        joined += error.get<std::string>();
      }
      if (!joined.empty()) return tool_feedback(tool_name, std::move(joined));
    }
  }
  // A failed service answer can be a whole error page: the model gets its beginning.
  const std::string text = truncate_text_to_budget(dump_tool_output(value), kWebTextResultLimit, "... (truncated)");
  return tool_feedback(tool_name, fmt::format("{} returned an unsuccessful response: {}", tool_name, text));
}

std::expected<tools::ToolResult, tools::ToolError> json_result(base::Json value, std::string_view tool_name) {
  if (const auto success = value.find("success");
      value.is_object() && success != value.end() && success->is_boolean() && !success->get<bool>()) {
    return std::unexpected(unsuccessful_tool_result(tool_name, value));
  }
  return tools::ToolResult(std::move(value));
}

}  // namespace quorvantis::bundles
