#pragma once
// The glob dialect of every environment: case-sensitive; "*" and "?" never match "/"; "**" as a
// whole segment matches any number of segments (a trailing "/**" at least one, a leading "**/"
// none as well) and inside a segment acts as "*"; "[...]" classes ("[!x]" and "[^x]" negate, never
// matching "/"); "{a,b}" alternatives, nestable, an empty alternative dropped (an empty group
// matches the empty text); "\" escapes the next character.
//
// A pattern compiles to a small matcher over segments: matching allocates nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/environment/error.hpp"

namespace quorvantis::environment {

class CompiledGlob {
 public:
  // Whether the whole text matches.
  bool is_match(std::string_view text) const;

  struct Range {
    char32_t first = 0;
    char32_t last = 0;
  };
  struct CharClass {
    std::vector<Range> ranges{};
    bool negated = false;
  };
  struct Token {
    enum class Kind : std::uint8_t { literal, any, star, char_class };
    Kind kind = Kind::literal;
    // The literal text, or the class's index.
    std::string literal{};
    std::size_t class_index = 0;
  };
  struct Segment {
    bool globstar = false;
    std::vector<Token> tokens{};
  };
  using Alternative = std::vector<Segment>;

 private:
  friend EnvironmentResult<CompiledGlob> compile_glob_text(std::string_view text);
  bool segment_matches(const Segment& segment, std::string_view text) const;
  bool alternative_matches(const Alternative& alternative, std::string_view text) const;

  std::vector<Alternative> alternatives_;
  std::vector<CharClass> classes_;
};

// Compiles a glob; a rejected pattern is InvalidRequest with the reason.
EnvironmentResult<CompiledGlob> compile_glob_text(std::string_view text);

}  // namespace quorvantis::environment
