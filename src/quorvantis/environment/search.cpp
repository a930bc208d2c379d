#include "quorvantis/environment/search.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"

namespace quorvantis::environment::search {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the digits of `base` starting at `pos` (at most `max_digits`, 0 for unbounded),
// stopping at the first other character; -1 when none were read or the value grew past any code
// point.
long read_number(std::string_view p, std::size_t pos, int radix, std::size_t max_digits) {
  long value = 0;
  std::size_t digits = 0;
  while (pos < p.size() && (max_digits == 0 || digits < max_digits)) {
    const int d = hex_value(p[pos]);
    if (d < 0 || d >= radix) break;
    value = value * radix + d;
    if (value > 0x10FFFF) return -1;
    ++pos;
    ++digits;
  }
  return digits == 0 ? -1 : value;
}

// The value of a text made only of digits of `radix`; -1 otherwise.
long digits_value(std::string_view digits, int radix) {
  for (const char c : digits) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return -1;
  }
  return read_number(digits, 0, radix, 0);
}

// The value inside "{...}" at `pos` (pointing at "{"), read in `radix`; -1 unless every character
// inside is a digit of it.
long braced_number(std::string_view p, std::size_t pos, int radix) {
  if (pos >= p.size() || p[pos] != '{') return -1;
  const auto close = p.find('}', pos);
  if (close == std::string_view::npos) return -1;
  return digits_value(p.substr(pos + 1, close - pos - 1), radix);
}

bool names_line_feed(std::string_view p) {
  constexpr long kLineFeed = 0x0A;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\n') return true;
    if (p[i] != '\\' || i + 1 >= p.size()) continue;
    const char d = p[i + 1];
    long value = -1;
    switch (d) {
      case 'n':
        return true;
      case 'x':
        value = (i + 2 < p.size() && p[i + 2] == '{') ? braced_number(p, i + 2, 16) : read_number(p, i + 2, 16, 2);
        break;
      case 'o':
        value = braced_number(p, i + 2, 8);
        break;
      case 'c':
        if (i + 2 < p.size() && (p[i + 2] == 'J' || p[i + 2] == 'j')) return true;
        break;
      case 'N':
        // \N{U+hh}: the braces hold "U+" and hexadecimal digits.
        if (p.substr(i + 2).starts_with("{U+")) {
          const auto close = p.find('}', i + 5);
          if (close != std::string_view::npos) value = digits_value(p.substr(i + 5, close - i - 5), 16);
        }
        break;
      default:
        if (d >= '0' && d <= '7') value = read_number(p, i + 1, 8, 3);
        break;
    }
    if (value == kLineFeed) return true;
    ++i;  // The escaped character is not an escape of its own.
  }
  return false;
}

}  // namespace

EnvironmentResult<base::Regex> compile_line_regex(std::string_view pattern) {
  if (names_line_feed(pattern)) {
    return std::unexpected(
        EnvironmentError::invalid_request("the pattern names a line feed, which a line-by-line search never sees"));
  }
  auto regex = base::Regex::compile(pattern);
  if (!regex) return std::unexpected(EnvironmentError::invalid_request(std::move(regex.error())));
  return std::move(*regex);
}

EnvironmentError search_gave_up(const base::Regex& regex, std::string_view path, std::string_view engine_error) {
  return EnvironmentError::invalid_request(
      fmt::format("search for {} in {} failed: {}", base::debug_quote(regex.pattern()), path, engine_error));
}

EnvironmentResult<void> search_text(std::string_view path, std::string_view text, const base::Regex& regex,
                                    std::uint64_t context_lines, std::uint64_t max_matches_per_file,
                                    std::uint64_t max_results, std::vector<FileGrepMatch>& matches) {
  // Start offsets of the lines seen so far, for the context before a hit.
  std::vector<std::size_t> starts;
  std::uint64_t found = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (max_results > 0 && matches.size() >= max_results) return {};
    if (max_matches_per_file > 0 && found >= max_matches_per_file) return {};
    const std::size_t i = starts.size();
    starts.push_back(pos);
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = text.substr(pos, end - pos);
    std::string_view body = line;
    if (body.ends_with('\n')) body.remove_suffix(1);
    const auto hit = regex.search(body);
    if (!hit) return std::unexpected(search_gave_up(regex, path, hit.error()));
    if (*hit) {
      ++found;
      const std::size_t first = i >= context_lines ? i - static_cast<std::size_t>(context_lines) : 0;
      // Lines after the hit, up to context_lines of them (or the end of the text).
      std::size_t context_end = end;
      for (std::uint64_t k = 0; k < context_lines && context_end < text.size(); ++k) {
        const std::size_t next = text.find('\n', context_end);
        context_end = next == std::string_view::npos ? text.size() : next + 1;
      }
      std::string_view matching = line;
      while (matching.ends_with('\n')) matching.remove_suffix(1);
      matches.push_back(FileGrepMatch{.path = std::string(path),
                                      .line_number = i + 1,
                                      .matching_line = std::string(matching),
                                      .context = std::string(text.substr(starts[first], context_end - starts[first])),
                                      .context_start_line = first + 1});
    }
    pos = end;
  }
  return {};
}

}  // namespace quorvantis::environment::search
