#include "quorvantis/bundles/output.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/bundles/helpers.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kTruncatedCharsSuffix = "...";
constexpr std::string_view kGrepToolName = "grep";

std::size_t decimal_digits(std::size_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

std::string_view text_chars_suffix(std::string_view text, std::size_t total_chars, std::size_t count) {
  if (count >= total_chars) return text;
  return text.substr(base::utf8_prefix_scalars(text, total_chars - count).size());
}

std::string dump_tool_output(const base::Json& value) { return base::dump_json(value); }

std::size_t tool_output_chars(const base::Json& value) { return base::utf8_scalar_count(dump_tool_output(value)); }

std::size_t tool_output_bytes(const base::Json& value) { return dump_tool_output(value).size(); }

std::string append_guidance(std::string_view text, std::string_view guidance) {
  if (text.empty()) return std::string(guidance);
  const char last = text.back();
  const std::string_view joint = (last == '.' || last == '!' || last == '?') ? " " : ". ";
  std::string out;
  out.reserve(text.size() + joint.size() + guidance.size());
  out.append(text).append(joint).append(guidance);
  return out;
}

std::string truncate_text_to_budget(std::string_view text, std::size_t budget_chars, std::string_view marker) {
  if (base::utf8_scalar_count(text) <= budget_chars) return std::string(text);
  if (budget_chars == 0) return {};
  const std::size_t marker_chars = base::utf8_scalar_count(marker);
  if (marker_chars >= budget_chars) return std::string(base::utf8_prefix_scalars(marker, budget_chars));
  std::string out(base::utf8_prefix_scalars(text, budget_chars - marker_chars));
  out.append(marker);
  return out;
}

std::string truncate_text_ends_to_budget(std::string_view text, std::size_t budget_chars, std::string_view marker) {
  const std::size_t text_chars = base::utf8_scalar_count(text);
  if (text_chars <= budget_chars) return std::string(text);
  if (budget_chars == 0) return {};
  if (budget_chars == 1) return std::string(base::utf8_prefix_scalars(text, 1));
  std::string_view chosen = marker;
  std::size_t chosen_chars = base::utf8_scalar_count(marker);
  if (chosen_chars > budget_chars - 2) {
    chosen = budget_chars >= 3 ? kEllipsis : std::string_view();
    chosen_chars = chosen.empty() ? 0 : 1;
  }
  const std::size_t remaining = budget_chars - chosen_chars;
  std::string out(base::utf8_prefix_scalars(text, (remaining + 1) / 2));
  out.append(chosen);
  out.append(text_chars_suffix(text, text_chars, remaining / 2));
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t maximum_chars) {
  const std::string_view head = base::utf8_prefix_scalars(text, maximum_chars);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out.append(kTruncatedCharsSuffix);
  return out;
}

base::Json fit_text_fields_to_limit_with(base::Json value, std::span<const std::string_view> field_names,
                                         std::size_t limit_chars, std::string_view marker, TextTruncation truncate) {
  if (!value.is_object() || tool_output_chars(value) <= limit_chars) return value;
  struct Collected {
    std::string name;
    std::string full;
  };
  std::vector<Collected> collected;
  for (const auto name : field_names) {
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string()) continue;
    collected.push_back({std::string(name), std::move(it->get_ref<std::string&>())});
  }
  if (collected.empty()) return value;

  for (const auto& field : collected) value[field.name] = std::string();
  const std::size_t overhead = tool_output_chars(value);
  std::size_t budget = overhead < limit_chars ? (limit_chars - overhead - 1) / collected.size() : 0;
  bool fits = false;
  while (true) {
    for (const auto& field : collected) value[field.name] = truncate(field.full, budget, marker);
    fits = tool_output_chars(value) <= limit_chars;
    if (fits || budget == 0) break;
    budget = budget * 8 / 10;
  }
  if (fits) return value;

  std::string_view stripped = marker;
  while (!stripped.empty() && stripped.front() == '\n') stripped.remove_prefix(1);
  while (!stripped.empty() && stripped.back() == '\n') stripped.remove_suffix(1);
  for (const auto& field : collected) value[field.name] = std::string(stripped);
  return value;
}

std::string scratch_file_name(std::string_view prefix, std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return fmt::format("{}-{}.{}", prefix, base::uuid_v4_simple(), extension);
}

boost::asio::awaitable<std::optional<std::string>> write_scratch_output(
    std::shared_ptr<environment::EnvironmentProvider> provider, std::string prefix, std::string extension,
    std::string content) {
  if (!provider) co_return std::nullopt;
  auto written = co_await provider->write_scratch_file(scratch_file_name(prefix, extension), std::move(content));
  if (!written) co_return std::nullopt;
  co_return std::move(*written);
}

std::string oversize_notice(std::size_t size_chars, std::string_view label, bool saved) {
  if (saved) {
    return fmt::format("Output too large ({} chars). Full {} saved to `output_file_path`. Use `view` to inspect it.",
                       size_chars, label);
  }
  return fmt::format("Output too large ({} chars). Failed to save full {}; showing a bounded preview.", size_chars,
                     label);
}

void insert_if_fits(base::Json& target, std::string_view key, base::Json value, std::size_t limit_bytes) {
  base::Json candidate = target;
  candidate[std::string(key)] = std::move(value);
  if (tool_output_bytes(candidate) <= limit_bytes) target = std::move(candidate);
}

std::expected<void, tools::ToolError> ensure_preview_fits(std::string_view tool_name, const base::Json& value,
                                                          std::size_t limit_bytes) {
  const std::size_t size = tool_output_bytes(value);
  if (size <= limit_bytes) return {};
  return std::unexpected(tool_execution_error(
      tool_name, fmt::format("filesystem_output_truncate_limit ({}) is too small for the minimum {} response ({} bytes)",
                             limit_bytes, tool_name, size)));
}

std::expected<void, tools::ToolError> insert_required(base::Json& target, std::string_view tool_name,
                                                      std::string_view key, base::Json value, std::size_t limit_bytes) {
  target[std::string(key)] = std::move(value);
  return ensure_preview_fits(tool_name, target, limit_bytes);
}

std::size_t leading_items_that_fit(std::size_t preview_bytes, std::span<const base::Json> items,
                                   std::size_t limit_bytes) {
  // Counted as it goes instead of re-serialising the preview per item; the same sizes either way.
  std::size_t size = preview_bytes;
  std::size_t kept = 0;
  for (const auto& item : items) {
    const std::size_t next = kept + 1;
    const std::size_t grown =
        size + tool_output_bytes(item) + (next > 1 ? 1 : 0) + decimal_digits(next) - decimal_digits(kept);
    if (grown > limit_bytes) break;
    size = grown;
    kept = next;
  }
  return kept;
}

base::Json simplify_grep_match(const base::Json& match, std::size_t max_line_chars) {
  const auto member = [&](std::string_view key) -> const base::Json* {
    if (!match.is_object()) return nullptr;
    const auto it = match.find(key);
    return it == match.end() ? nullptr : &*it;
  };
  const base::Json* path = member("path");
  const base::Json* line_number = member("line_number");
  const base::Json* line = member("matching_line");
  base::Json out = base::Json::object();
  out["path"] = path ? *path : base::Json();
  out["line_number"] = line_number ? *line_number : base::Json();
  out["matching_line"] =
      line && line->is_string() ? truncate_chars(line->get_ref<const std::string&>(), max_line_chars) : std::string();
  return out;
}

std::expected<base::Json, tools::ToolError> build_grep_preview(std::string_view root, std::string_view pattern,
                                                               const std::vector<base::Json>& matches,
                                                               std::optional<base::Json> system_reminder,
                                                               std::optional<std::string> output_file_path,
                                                               std::size_t total_size_bytes, std::size_t limit_bytes) {
  base::Json preview = base::Json::object();
  preview["matches"] = base::Json::array();
  preview["total_matches"] = matches.size();
  preview["showing"] = 0;
  if (auto fits = ensure_preview_fits(kGrepToolName, preview, limit_bytes); !fits) {
    return base::forward_error(std::move(fits));
  }
  if (system_reminder) {
    if (auto fits = insert_required(preview, kGrepToolName, "system-reminder", std::move(*system_reminder), limit_bytes);
        !fits) {
      return base::forward_error(std::move(fits));
    }
  }
  insert_if_fits(preview, "root", std::string(root), limit_bytes);
  insert_if_fits(preview, "pattern", std::string(pattern), limit_bytes);
  std::string notice;
  if (output_file_path) {
    notice = fmt::format("Output too large ({} chars). Full results saved to scratch file. Use view to read it.",
                         total_size_bytes);
    insert_if_fits(preview, "output_file_path", std::move(*output_file_path), limit_bytes);
  } else {
    notice = fmt::format("Output too large ({} chars). Failed to save scratch file; showing truncated preview.",
                         total_size_bytes);
  }
  insert_if_fits(preview, "system", std::move(notice), limit_bytes);

  const std::size_t kept = leading_items_that_fit(tool_output_bytes(preview), matches, limit_bytes);
  if (kept > 0) {
    preview["matches"] = base::Json::array_t(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(kept));
    preview["showing"] = kept;
  }
  return preview;
}

}  // namespace quorvantis::bundles
