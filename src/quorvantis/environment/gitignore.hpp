#pragma once
// Ignore rules in the gitignore format, matched without a repository: our own, since no packaged
// library matches an ignore text outside git. One `Gitignore` is the text of one file, its patterns
// relative to the directory that holds it.
//
// Format: blank lines and lines starting with "#" say nothing; a trailing "\r" and unescaped
// trailing spaces are dropped; "!" re-includes; "\" escapes the next character; a trailing "/"
// matches directories only; a pattern with a "/" before its end is anchored to the file's
// directory, any other matches a name at every depth; "*" and "?" stay within one path segment,
// "[...]" is a class ("!" or "^" negates), a "**" segment spans any number of segments.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/regex.hpp"

namespace quorvantis::environment::gitignore {

enum class Match { none, ignore, allow };

class Gitignore {
 public:
  Gitignore() = default;
  // The rules of one file's text; lines that cannot be compiled say nothing.
  static Gitignore parse(std::string_view text);
  // The same, but the first line whose pattern cannot be compiled fails the whole build with the
  // compiler's text.
  static std::expected<Gitignore, std::string> build(std::string_view text);

  // The last rule that matches `relative` (a path below the file's directory, "/"-separated, no
  // leading "./" or "/") decides. A rule the expression engine gives up on (its match or depth
  // limit) leaves the answer unknown: an error naming the rule and the path.
  std::expected<Match, std::string> matched(std::string_view relative, bool is_dir) const;
  // As git decides for one file alone: ignored when a parent directory is, else by `matched`.
  std::expected<bool, std::string> ignored_with_parents(std::string_view relative, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    base::Regex regex;
    // The line as written, for messages.
    std::string line;
    bool negated = false;
    bool dir_only = false;
  };
  std::optional<std::string> add_lines(std::string_view text, bool strict);
  std::vector<Rule> rules_;
};

// The regular expression of one pattern (anchored at both ends), or none for a line that says
// nothing. Exposed for tests.
std::optional<std::string> pattern_regex(std::string_view line, bool& negated, bool& dir_only);

}  // namespace quorvantis::environment::gitignore
