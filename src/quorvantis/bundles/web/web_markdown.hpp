#pragma once
// The local scrape adapter's converter from static HTML to Markdown-like text: no parser, one walk
// over the characters that keeps the text, turns block and list tags into line breaks, and drops
// script and style blocks. Its quirks are its output, so it stays a character walk.

#include <optional>
#include <string>
#include <string_view>

namespace quorvantis::bundles {

std::string html_to_markdown(std::string_view html);

// The text without every block that opens with "<" and `name` (a prefix match, any ASCII case) and
// closes with "</name>"; an unclosed block drops the rest of the text.
std::string remove_html_block(std::string_view text, std::string_view name);

// The five named entities and "&#39;", in a fixed order of passes ("&amp;lt;" gives "<").
std::string decode_basic_entities(std::string_view text);

// The text of the first tag starting with "title", decoded and trimmed; none when empty.
std::optional<std::string> extract_title(std::string_view html);

// An HTML content type, or a body that declares itself HTML.
bool is_html(const std::optional<std::string>& content_type, std::string_view body);

}  // namespace quorvantis::bundles
