#include "quorvantis/environment/gitignore.hpp"

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/expected.hpp"

namespace quorvantis::environment::gitignore {

namespace {

void append_literal(std::string& out, char c) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  if (kSpecial.find(c) != std::string_view::npos) out += '\\';
  out += c;
}

// Converts a "[...]" class starting at `i` (the "["); answers the index after "]", or npos when the
// class is not closed (the "[" is then a literal). A class never matches "/".
std::size_t append_class(std::string& out, std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  std::string body;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    body += '^';
    ++j;
  }
  const std::size_t first = j;
  for (; j < p.size(); ++j) {
    const char c = p[j];
    if (c == ']' && j != first) {
      out += "(?!/)[";
      out += body;
      out += ']';
      return j + 1;
    }
    if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t close = p.find(":]", j + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      body.append(p.substr(j, close + 2 - j));
      j = close + 1;
      continue;
    }
    if (c == '\\' && j + 1 < p.size()) {
      ++j;
      body += '\\';
      body += p[j];
      continue;
    }
    if (c == '\\' || c == '[' || c == ']' || c == '^') body += '\\';
    body += c;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> pattern_regex(std::string_view line, bool& negated, bool& dir_only) {
  negated = false;
  dir_only = false;
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Trailing spaces go unless escaped.
  while (line.ends_with(' ') && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.remove_suffix(1);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  if (line.starts_with('!')) {
    negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/') && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  // A "/" anywhere but at the end anchors the pattern to the file's directory.
  const bool anchored = line.find('/') != std::string_view::npos;
  if (line.starts_with('/')) line.remove_prefix(1);

  std::string out = "^";
  if (!anchored) out += "(?:.*/)?";
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    const bool segment_start = i == 0 || line[i - 1] == '/';
    if (c == '*' && i + 1 < line.size() && line[i + 1] == '*' && segment_start &&
        (i + 2 == line.size() || line[i + 2] == '/')) {
      if (i + 2 == line.size()) {
        // "a/**": everything inside; "**" alone: everything.
        out += i == 0 ? ".*" : ".+";
        i += 2;
      } else {
        // "**/": any number of whole segments, none included.
        out += "(?:.*/)?";
        i += 3;
      }
      continue;
    }
    if (c == '*') {
      while (i < line.size() && line[i] == '*') ++i;
      out += "[^/]*";
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      std::string cls;
      const std::size_t next = append_class(cls, line, i);
      if (next != std::string_view::npos) {
        out += cls;
        i = next;
        continue;
      }
      append_literal(out, c);
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      append_literal(out, line[i + 1]);
      i += 2;
      continue;
    }
    append_literal(out, c);
    ++i;
  }
  out += '$';
  return out;
}

Gitignore Gitignore::parse(std::string_view text) {
  Gitignore out;
  (void)out.add_lines(text, false);
  return out;
}

std::expected<Gitignore, std::string> Gitignore::build(std::string_view text) {
  Gitignore out;
  if (auto error = out.add_lines(text, true)) return std::unexpected(std::move(*error));
  return out;
}

std::optional<std::string> Gitignore::add_lines(std::string_view text, bool strict) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    bool negated = false;
    bool dir_only = false;
    auto expression = pattern_regex(line, negated, dir_only);
    if (!expression) continue;
    auto regex = base::Regex::compile(*expression);
    if (!regex) {
      if (strict) return regex.error();
      continue;
    }
    rules_.push_back(Rule{std::move(*regex), std::string(line), negated, dir_only});
  }
  return std::nullopt;
}

std::expected<Match, std::string> Gitignore::matched(std::string_view relative, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    auto hit = it->regex.search(relative);
    if (!hit) {
      return std::unexpected(fmt::format("ignore rule {} could not be matched against {}: {}",
                                         base::debug_quote(it->line), relative, hit.error()));
    }
    if (!*hit) continue;
    return it->negated ? Match::allow : Match::ignore;
  }
  return Match::none;
}

std::expected<bool, std::string> Gitignore::ignored_with_parents(std::string_view relative, bool is_dir) const {
  // An ignored directory hides everything below it, whatever later rules say.
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    auto parent = matched(relative.substr(0, slash), true);
    if (!parent) return base::forward_error(std::move(parent));
    if (*parent == Match::ignore) return true;
  }
  auto own = matched(relative, is_dir);
  if (!own) return base::forward_error(std::move(own));
  return *own == Match::ignore;
}

}  // namespace quorvantis::environment::gitignore
