#pragma once
// A compiled regular expression (PCRE2, with its JIT where available): the one engine of the
// project. Subjects may hold invalid UTF-8; they are searched, never refused. Matching is bounded
// by match and depth limits, so a pathological pattern ends in an error rather than holding a
// thread. That error is no answer about the subject: a caller reports it, never counts it as a
// miss.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvantis::base {

class Regex {
 public:
  struct Options {
    bool case_insensitive = false;
    // "^" and "$" also match at line breaks inside the subject.
    bool multiline = false;
  };

  // The engine's error text with the offset it points at: "missing closing parenthesis at offset 3".
  static std::expected<Regex, std::string> compile(std::string_view pattern, Options options);
  static std::expected<Regex, std::string> compile(std::string_view pattern) { return compile(pattern, Options{}); }

  // Whether the expression matches anywhere in the subject; an error when a limit was reached.
  std::expected<bool, std::string> search(std::string_view subject) const;

  struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
  };
  // The first match at or after `start`, or none.
  std::expected<std::optional<Span>, std::string> find(std::string_view subject, std::size_t start = 0) const;

  // The pattern as compiled, for messages.
  const std::string& pattern() const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace quorvantis::base
