#include "quorvantis/bundles/web/web_markdown.hpp"

#include <array>
#include <utility>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::bundles {

namespace {

void markdown_replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
    out.append(text, start, found - start).append(to);
    start = found + from.size();
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

// What a finished tag writes, by its name.
std::string_view markdown_tag_output(std::string_view tag) {
  tag = base::trim_white_space(tag);
  while (tag.starts_with('/')) tag.remove_prefix(1);
  const auto words = base::split_white_space(tag);
  if (words.empty()) return {};
  const std::string name = base::ascii_lowercase(words.front());
  constexpr std::array<std::string_view, 8> kLineTags = {"p",      "div",    "br",      "tr",
                                                         "header", "footer", "section", "article"};
  for (const auto line_tag : kLineTags) {
    if (name == line_tag) return "\n";
  }
  if (name == "li") return "\n- ";
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return "\n\n";
  return {};
}

// Trimmed lines, runs of empty lines as one, none at the start.
std::string markdown_normalise_lines(std::string_view text) {
  std::string out;
  std::size_t empty_run = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
    const std::string_view line = base::trim_white_space(text.substr(start, length));
    if (!line.empty()) {
      out.append(line).push_back('\n');
      empty_run = 0;
    } else if (++empty_run == 1 && !out.empty()) {
      out.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(base::trim_white_space(out));
}

}  // namespace

std::string remove_html_block(std::string_view text, std::string_view name) {
  const std::string lower = base::ascii_lowercase(text);
  const std::string open = "<" + base::ascii_lowercase(name);
  const std::string close = "</" + base::ascii_lowercase(name) + ">";
  std::string out;
  std::size_t position = 0;
  for (;;) {
    const std::size_t opening = lower.find(open, position);
    if (opening == std::string::npos) {
      out.append(text.substr(position));
      return out;
    }
    out.append(text.substr(position, opening - position));
    const std::size_t closing = lower.find(close, opening);
    if (closing == std::string::npos) return out;
    position = closing + close.size();
  }
}

std::string decode_basic_entities(std::string_view text) {
  std::string out(text);
  constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {{{"&nbsp;", " "},
                                                                                      {"&amp;", "&"},
                                                                                      {"&lt;", "<"},
                                                                                      {"&gt;", ">"},
                                                                                      {"&quot;", "\""},
                                                                                      {"&#39;", "'"}}};
  for (const auto& [entity, character] : kEntities) markdown_replace_all(out, entity, character);
  return out;
}

std::string html_to_markdown(std::string_view html) {
  const std::string text = remove_html_block(remove_html_block(html, "script"), "style");
  std::string out;
  std::string tag;
  bool in_tag = false;
  // Bytes stand for characters here: "<" and ">" never occur inside a multi-byte UTF-8 sequence.
  for (const char c : text) {
    if (!in_tag) {
      if (c == '<') {
        in_tag = true;
      } else {
        out.push_back(c);
      }
    } else if (c == '>') {
      out.append(markdown_tag_output(tag));
      tag.clear();
      in_tag = false;
    } else {
      tag.push_back(c);
    }
  }
  return markdown_normalise_lines(decode_basic_entities(out));
}

std::optional<std::string> extract_title(std::string_view html) {
  const std::string lower = base::ascii_lowercase(html);
  const std::size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t open_end = lower.find('>', open);
  if (open_end == std::string::npos) return std::nullopt;
  const std::size_t close = lower.find("</title>", open_end + 1);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view inner = base::trim_white_space(html.substr(open_end + 1, close - open_end - 1));
  const std::string title(base::trim_white_space(decode_basic_entities(inner)));
  if (title.empty()) return std::nullopt;
  return title;
}

bool is_html(const std::optional<std::string>& content_type, std::string_view body) {
  if (content_type && base::ascii_lowercase(*content_type).find("html") != std::string::npos) return true;
  const std::string lower = base::ascii_lowercase(body);
  return lower.find("<html") != std::string::npos || lower.find("<!doctype html") != std::string::npos;
}

}  // namespace quorvantis::bundles
