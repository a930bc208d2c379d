#include "quorvantis/storage/sqlite/json_spans.hpp"

#include <cstring>

namespace quorvantis::storage::sqlite {

namespace {

// The position after the string whose opening quote is at `at`. A quote closes the string unless
// an odd run of backslashes stands before it.
std::optional<std::size_t> skip_json_string(std::string_view text, std::size_t at) {
  std::size_t from = at + 1;
  for (;;) {
    if (from >= text.size()) return std::nullopt;
    const auto* found = static_cast<const char*>(std::memchr(text.data() + from, '"', text.size() - from));
    if (found == nullptr) return std::nullopt;
    const auto quote = static_cast<std::size_t>(found - text.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

bool is_scalar_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

// The position after the value that starts at `at`; `deepest`, when given, learns how deeply it nests.
std::optional<std::size_t> skip_json_value(std::string_view text, std::size_t at, std::size_t* deepest = nullptr) {
  std::size_t depth = 0;
  do {
    if (at >= text.size()) return std::nullopt;
    const char c = text[at];
    if (c == '"') {
      auto end = skip_json_string(text, at);
      if (!end) return std::nullopt;
      at = *end;
    } else if (c == '{' || c == '[') {
      ++depth;
      if (deepest != nullptr && depth > *deepest) *deepest = depth;
      ++at;
    } else if (c == '}' || c == ']' || c == ',' || c == ':') {
      if (depth == 0) return std::nullopt;
      if (c == '}' || c == ']') --depth;
      ++at;
    } else if (is_scalar_char(c)) {
      while (at < text.size() && is_scalar_char(text[at])) ++at;
    } else {
      return std::nullopt;
    }
  } while (depth > 0);
  return at;
}

}  // namespace

std::optional<std::vector<JsonMemberSpan>> json_object_members(std::string_view text, std::size_t begin) {
  if (begin >= text.size() || text[begin] != '{') return std::nullopt;
  std::vector<JsonMemberSpan> members;
  std::size_t at = begin + 1;
  if (at < text.size() && text[at] == '}') return members;
  // A record's object has a couple of dozen members at most: room for them up front.
  members.reserve(32);
  for (;;) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    auto key_end = skip_json_string(text, at);
    if (!key_end || *key_end >= text.size() || text[*key_end] != ':') return std::nullopt;
    const auto key = text.substr(at + 1, *key_end - at - 2);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    auto value_end = skip_json_value(text, *key_end + 1);
    if (!value_end || *value_end >= text.size()) return std::nullopt;
    members.push_back({.key = key, .value_begin = *key_end + 1, .value_end = *value_end});
    at = *value_end + 1;
    if (text[*value_end] == '}') return members;
    if (text[*value_end] != ',') return std::nullopt;
  }
}

std::optional<std::size_t> find_json_member_value(std::string_view text, std::size_t begin, std::string_view key) {
  if (begin >= text.size() || text[begin] != '{') return std::nullopt;
  std::size_t at = begin + 1;
  for (;;) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    auto key_end = skip_json_string(text, at);
    if (!key_end || *key_end >= text.size() || text[*key_end] != ':') return std::nullopt;
    const auto name = text.substr(at + 1, *key_end - at - 2);
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    if (name == key) return *key_end + 1;
    auto value_end = skip_json_value(text, *key_end + 1);
    if (!value_end || *value_end >= text.size() || text[*value_end] != ',') return std::nullopt;
    at = *value_end + 1;
  }
}

std::optional<JsonElementSpan> json_value_span(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  const auto end = skip_json_value(text, at, &depth);
  if (!end) return std::nullopt;
  return JsonElementSpan{.begin = at, .end = *end, .depth = depth};
}

std::optional<std::size_t> json_value_depth(std::string_view text) {
  std::size_t depth = 0;
  const auto end = skip_json_value(text, 0, &depth);
  if (!end || *end != text.size()) return std::nullopt;
  return depth;
}

const JsonMemberSpan* find_json_member(const std::vector<JsonMemberSpan>& members, std::string_view key) {
  for (const auto& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

}  // namespace quorvantis::storage::sqlite
