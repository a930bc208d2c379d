#include "quorvantis/environment/glob.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::environment {

namespace {

// Brace groups multiply: beyond this many expanded alternatives a pattern is refused.
constexpr std::size_t kMaxAlternatives = 1024;
// Nor may the alternatives together hold more text than this (or than the pattern itself, when it
// is longer): 1024 copies of a long pattern would be gigabytes.
constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 20;
// Groups are read by recursion, one level per group: deeper nesting is refused, not a stack overflow.
constexpr std::size_t kMaxGroupDepth = 32;

EnvironmentError glob_error(std::string_view pattern, std::string_view reason) {
  return EnvironmentError::invalid_request(fmt::format("error parsing glob '{}': {}", pattern, reason));
}

// The code point at `pos` and its length in bytes; an invalid byte stands for itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const std::size_t n = base::utf8_sequence_length(text, pos);
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (n <= 1) return {b0, 1};
  char32_t c = b0 & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return {c, n};
}

// Expands brace groups into plain alternatives (classes and escapes kept as written).
class BraceExpander {
 public:
  explicit BraceExpander(std::string_view pattern)
      : pattern_(pattern), byte_budget_(std::max(kMaxExpandedBytes, pattern.size())) {}

  EnvironmentResult<std::vector<std::string>> expand() {
    auto result = sequence(false, 0);
    if (!result) return result;
    if (pos_ < pattern_.size()) return std::unexpected(glob_error(pattern_, "unopened alternate group; missing '{'"));
    return result;
  }

 private:
  // Reads until the end, or (inside a group) until an unescaped "," or "}" at this level.
  EnvironmentResult<std::vector<std::string>> sequence(bool in_group, std::size_t depth) {
    std::vector<std::string> out{std::string()};
    std::size_t bytes = 0;  // of all of `out`
    while (pos_ < pattern_.size()) {
      const char c = pattern_[pos_];
      if (in_group && (c == ',' || c == '}')) return out;
      if (!in_group && c == '}') return out;
      if (c == '\\') {
        if (pos_ + 1 >= pattern_.size()) return std::unexpected(glob_error(pattern_, "dangling '\\'"));
        if (!append(out, bytes, pattern_.substr(pos_, 2))) return too_long();
        pos_ += 2;
      } else if (c == '[') {
        const std::size_t end = class_end(pos_);
        if (end == std::string_view::npos) {
          return std::unexpected(glob_error(pattern_, "unclosed character class; missing ']'"));
        }
        if (!append(out, bytes, pattern_.substr(pos_, end + 1 - pos_))) return too_long();
        pos_ = end + 1;
      } else if (c == '{') {
        if (depth >= kMaxGroupDepth) return std::unexpected(glob_error(pattern_, "alternate groups nested too deeply"));
        ++pos_;
        std::vector<std::string> choices;
        std::size_t choice_bytes = 0;
        while (true) {
          auto choice = sequence(true, depth + 1);
          if (!choice) return choice;
          for (auto& text : *choice) {
            if (text.empty()) continue;
            choice_bytes += text.size();
            choices.push_back(std::move(text));
          }
          // Checked as the choices come, so a long group is refused before it is all held.
          if (out.size() * choices.size() > kMaxAlternatives) {
            return std::unexpected(glob_error(pattern_, "too many alternatives"));
          }
          if (choices.size() * bytes + out.size() * choice_bytes > byte_budget_) return too_long();
          if (pos_ >= pattern_.size()) {
            return std::unexpected(glob_error(pattern_, "unclosed alternate group; missing '}'"));
          }
          if (pattern_[pos_++] == '}') break;
        }
        if (choices.empty()) continue;  // An empty group matches the empty text.
        std::vector<std::string> next;
        next.reserve(out.size() * choices.size());
        for (const auto& prefix : out) {
          for (const auto& choice : choices) next.push_back(prefix + choice);
        }
        bytes = choices.size() * bytes + out.size() * choice_bytes;
        out = std::move(next);
      } else {
        if (!append(out, bytes, pattern_.substr(pos_, 1))) return too_long();
        ++pos_;
      }
    }
    return out;
  }

  // Adds `text` to every alternative, unless that passes the byte budget.
  bool append(std::vector<std::string>& out, std::size_t& bytes, std::string_view text) const {
    if (bytes + out.size() * text.size() > byte_budget_) return false;
    bytes += out.size() * text.size();
    for (auto& s : out) s += text;
    return true;
  }

  std::unexpected<EnvironmentError> too_long() const {
    return std::unexpected(glob_error(pattern_, "alternatives too long when expanded"));
  }

  // The index of the "]" closing the class opened at `open`, or npos.
  std::size_t class_end(std::size_t open) const {
    std::size_t i = open + 1;
    if (i < pattern_.size() && (pattern_[i] == '!' || pattern_[i] == '^')) ++i;
    if (i < pattern_.size() && pattern_[i] == ']') ++i;  // A leading "]" is literal.
    for (; i < pattern_.size(); ++i) {
      if (pattern_[i] == '\\') {
        ++i;
      } else if (pattern_[i] == ']') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  std::string_view pattern_;
  std::size_t byte_budget_;
  std::size_t pos_ = 0;
};

class SegmentCompiler {
 public:
  SegmentCompiler(std::string_view pattern, std::vector<CompiledGlob::CharClass>& classes)
      : pattern_(pattern), classes_(classes) {}

  EnvironmentResult<CompiledGlob::Alternative> compile(std::string_view text) {
    CompiledGlob::Alternative segments;
    CompiledGlob::Segment current;
    std::size_t i = 0;
    auto finish_segment = [&] {
      const bool globstar = current.tokens.size() == 1 && current.tokens[0].kind == Token::Kind::star &&
                            star_pairs_ == 1 && plain_star_count_ == 0;
      if (globstar) {
        current.tokens.clear();
        current.globstar = true;
      }
      segments.push_back(std::move(current));
      current = {};
      star_pairs_ = 0;
      plain_star_count_ = 0;
    };
    while (i < text.size()) {
      const char c = text[i];
      if (c == '/') {
        finish_segment();
        ++i;
      } else if (c == '*') {
        std::size_t run = 0;
        while (i < text.size() && text[i] == '*') ++run, ++i;
        if (run == 2) {
          ++star_pairs_;
        } else {
          ++plain_star_count_;
        }
        if (current.tokens.empty() || current.tokens.back().kind != Token::Kind::star) {
          current.tokens.push_back({.kind = Token::Kind::star});
        } else {
          ++plain_star_count_;  // "**" beside another star is no longer a lone globstar.
        }
      } else if (c == '?') {
        current.tokens.push_back({.kind = Token::Kind::any});
        ++plain_star_count_;
        ++i;
      } else if (c == '[') {
        auto end = parse_class(text, i);
        if (!end) return base::forward_error(std::move(end));
        current.tokens.push_back({.kind = Token::Kind::char_class, .class_index = classes_.size() - 1});
        ++plain_star_count_;
        i = *end;
      } else {
        std::size_t length = 1;
        if (c == '\\') {
          ++i;  // The expander refused a dangling escape.
          length = base::utf8_sequence_length(text, i);
          if (length == 0) length = 1;
        } else {
          length = base::utf8_sequence_length(text, i);
          if (length == 0) length = 1;
        }
        if (c == '\\' && text[i] == '/') {
          finish_segment();
          ++i;
          continue;
        }
        if (current.tokens.empty() || current.tokens.back().kind != Token::Kind::literal) {
          current.tokens.push_back({.kind = Token::Kind::literal});
        }
        current.tokens.back().literal.append(text.substr(i, length));
        ++plain_star_count_;
        i += length;
      }
    }
    finish_segment();
    // "a/**" needs at least one segment below a: one any-segment, then the globstar.
    if (segments.size() > 1 && segments.back().globstar) {
      segments.back() = {.globstar = false, .tokens = {{.kind = Token::Kind::star}}};
      segments.push_back({.globstar = true, .tokens = {}});
    }
    return segments;
  }

 private:
  using Token = CompiledGlob::Token;

  // Parses the class opened at `open`; answers the index after its "]".
  EnvironmentResult<std::size_t> parse_class(std::string_view text, std::size_t open) {
    CompiledGlob::CharClass cls;
    std::size_t i = open + 1;
    if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
      cls.negated = true;
      ++i;
    }
    bool first = true;
    while (true) {
      if (i >= text.size()) return std::unexpected(glob_error(pattern_, "unclosed character class; missing ']'"));
      if (text[i] == ']' && !first) break;
      first = false;
      if (text[i] == '\\') ++i;
      if (i >= text.size()) return std::unexpected(glob_error(pattern_, "unclosed character class; missing ']'"));
      auto [lo, n] = decode_at(text, i);
      i += n;
      char32_t hi = lo;
      if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
        ++i;
        if (text[i] == '\\') ++i;
        if (i >= text.size()) return std::unexpected(glob_error(pattern_, "unclosed character class; missing ']'"));
        auto [h, m] = decode_at(text, i);
        i += m;
        hi = h;
        if (hi < lo) {
          return std::unexpected(glob_error(pattern_, fmt::format("invalid range; '{}' > '{}'",
                                                                   text.substr(i - m - 1 - n, n), text.substr(i - m, m))));
        }
      }
      cls.ranges.push_back({lo, hi});
    }
    classes_.push_back(std::move(cls));
    return i + 1;
  }

  std::string_view pattern_;
  std::vector<CompiledGlob::CharClass>& classes_;
  std::size_t star_pairs_ = 0;
  std::size_t plain_star_count_ = 0;
};

}  // namespace

EnvironmentResult<CompiledGlob> compile_glob_text(std::string_view text) {
  BraceExpander expander(text);
  auto expanded = expander.expand();
  if (!expanded) return base::forward_error(std::move(expanded));
  CompiledGlob glob;
  SegmentCompiler compiler(text, glob.classes_);
  glob.alternatives_.reserve(expanded->size());
  for (const auto& alternative : *expanded) {
    auto segments = compiler.compile(alternative);
    if (!segments) return base::forward_error(std::move(segments));
    glob.alternatives_.push_back(std::move(*segments));
  }
  return glob;
}

bool CompiledGlob::segment_matches(const Segment& segment, std::string_view text) const {
  const auto& tokens = segment.tokens;
  std::size_t t = 0;
  std::size_t p = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (p < text.size() || t < tokens.size()) {
    if (t < tokens.size()) {
      const Token& token = tokens[t];
      switch (token.kind) {
        case Token::Kind::star:
          star = t;
          mark = p;
          ++t;
          continue;
        case Token::Kind::literal:
          if (text.substr(p, token.literal.size()) == token.literal) {
            p += token.literal.size();
            ++t;
            continue;
          }
          break;
        case Token::Kind::any:
          if (p < text.size()) {
            p += decode_at(text, p).second;
            ++t;
            continue;
          }
          break;
        case Token::Kind::char_class:
          if (p < text.size()) {
            const auto [c, n] = decode_at(text, p);
            const CharClass& cls = classes_[token.class_index];
            bool in = false;
            for (const auto& range : cls.ranges) {
              if (c >= range.first && c <= range.last) {
                in = true;
                break;
              }
            }
            if (in != cls.negated) {
              p += n;
              ++t;
              continue;
            }
          }
          break;
      }
    }
    // Mismatch: let the last star take one more character.
    if (!star || mark >= text.size()) return false;
    mark += decode_at(text, mark).second;
    p = mark;
    t = *star + 1;
  }
  return true;
}

bool CompiledGlob::alternative_matches(const Alternative& segments, std::string_view text) const {
  // Segments of the text start at `p`; `p == text.size() + 1` means every segment was consumed.
  const std::size_t done = text.size() + 1;
  auto next_start = [&](std::size_t p) {
    const std::size_t slash = text.find('/', p);
    return slash == std::string_view::npos ? done : slash + 1;
  };
  auto segment_at = [&](std::size_t p) {
    const std::size_t slash = text.find('/', p);
    return text.substr(p, slash == std::string_view::npos ? std::string_view::npos : slash - p);
  };
  std::size_t i = 0;
  std::size_t p = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (p < done) {
    if (i < segments.size() && segments[i].globstar) {
      star = i;
      mark = p;
      ++i;
    } else if (i < segments.size() && segment_matches(segments[i], segment_at(p))) {
      ++i;
      p = next_start(p);
    } else if (star) {
      mark = next_start(mark);
      p = mark;
      i = *star + 1;
    } else {
      return false;
    }
  }
  while (i < segments.size() && segments[i].globstar) ++i;
  return i == segments.size();
}

bool CompiledGlob::is_match(std::string_view text) const {
  for (const auto& alternative : alternatives_) {
    if (alternative_matches(alternative, text)) return true;
  }
  return false;
}

}  // namespace quorvantis::environment
