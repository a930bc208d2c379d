#include "quorvantis/base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/json_text.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::base {

namespace {

constexpr std::size_t kMaxDepth = kJsonDepthLimit;
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// The library takes a NUL byte outside a string for the end of the text, so a value followed by one
// would read as if nothing came after it. JSON has no place for the byte there (inside a string the
// library refuses it itself), so a text the library read whole is refused when it holds one, with
// the library's wording for any other byte after the value.
std::optional<std::string> nul_after_value(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, nul);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto line_start = before.rfind('\n');
  const auto column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format(
      "parse error at line {}, column {}: syntax error while parsing value - invalid literal; last read: '<U+0000>'; "
      "expected end of input",
      line, column);
}

// Builds the value like the library's own DOM parser, but refuses repeated keys and deep nesting.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(bool last_key_wins = false, const RepeatedKeyPolicy* policy = nullptr)
      : last_key_wins_(last_key_wins), policy_(policy) {}

  Json root;
  std::string error;

  bool null() { return place(Json()); }
  bool boolean(bool b) { return place(Json(b)); }
  bool number_integer(number_integer_t i) { return place(Json(i)); }
  bool number_unsigned(number_unsigned_t u) { return place(Json(u)); }
  bool number_float(number_float_t f, const string_t&) { return place(Json(f)); }
  // The parser clears its token buffer before the next token, so the text can be moved.
  bool string(string_t& s) { return place(Json(std::move(s))); }
  bool binary(binary_t& b) { return place(Json::binary(std::move(b))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& object = stack_.back()->get_ref<Json::object_t&>();
    if (policy_ != nullptr) key_ = name;
    auto [it, inserted] = object.try_emplace(std::move(name));
    if (!inserted && (last_key_wins_ || (policy_ != nullptr && (*policy_)(path_)))) {
      it->second = Json();
    } else if (!inserted) {
      error = decode_error::duplicate_field(it->first).message;
      return false;
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    if (const auto close = what.find("] "); !what.empty() && what.front() == '[' && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    error.assign(what);
    return false;
  }

 private:
  Json* put(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<Json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool place(Json&& v) {
    put(std::move(v));
    return true;
  }
  bool open(Json::value_t type) {
    if (stack_.size() >= kMaxDepth) {
      error = kRecursionLimit;
      return false;
    }
    if (policy_ != nullptr && !stack_.empty()) path_.push_back(stack_.back()->is_array() ? std::string() : key_);
    stack_.push_back(put(Json(type)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (policy_ != nullptr && !stack_.empty()) path_.pop_back();
    return true;
  }

  bool last_key_wins_ = false;
  // With a policy: the keys leading to the innermost open container, and the last key read.
  const RepeatedKeyPolicy* policy_ = nullptr;
  std::vector<std::string> path_;
  std::string key_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
};

}  // namespace

bool exact_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  const auto integral = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (integral(a.type()) && integral(b.type())) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get_ref<const Json::number_unsigned_t&>() == b.get_ref<const Json::number_unsigned_t&>();
    }
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      return a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
    }
    // One signed, one unsigned: equal only when the signed one is non-negative and the same.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    const auto sv = s.get_ref<const Json::number_integer_t&>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get_ref<const Json::number_unsigned_t&>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!exact_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case T::object:
      return exact_equal(a.get_ref<const Json::object_t&>(), b.get_ref<const Json::object_t&>());
    case T::number_float: {
      const auto x = a.get_ref<const Json::number_float_t&>();
      const auto y = b.get_ref<const Json::number_float_t&>();
      return x == y && (!SignedZerosApart::active() || std::signbit(x) == std::signbit(y));
    }
    default:
      return a == b;
  }
}

bool exact_equal(const JsonObject& x, const JsonObject& y) {
  if (x.size() != y.size()) return false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first || !exact_equal(i->second, j->second)) return false;
  }
  return true;
}

std::size_t json_text_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    switch (text[at]) {
      case '"':
        // To the closing quote: one that no backslash escapes.
        for (++at; at < text.size() && text[at] != '"'; ++at) {
          if (text[at] == '\\') ++at;
        }
        break;
      case '{':
      case '[':
        deepest = std::max(deepest, ++depth);
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Decoded<Json> parse_json_allowing_repeats(std::string_view text, const RepeatedKeyPolicy& allowed) {
  StrictBuilder builder(false, &allowed);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  if (!ok) return std::unexpected(DecodeError{std::move(builder.error)});
  if (auto refused = nul_after_value(text)) return std::unexpected(DecodeError{std::move(*refused)});
  return std::move(builder.root);
}

namespace {

// The common case of JSON read without the library's lexer, which copies every byte into a token
// buffer: plain values are built directly, and anything this reader does not take for certain
// (`\u` escapes, number overflow, malformed text, deep nesting) gives up, so the library parses it
// again and its values and messages stay the only ones. A repeated key keeps its last value, or,
// when repeats are not allowed, gives up as well.
class DirectJsonReader {
 public:
  explicit DirectJsonReader(std::string_view text, bool repeats_allowed = true)
      : text_(text), repeats_allowed_(repeats_allowed) {}

  std::optional<Json> read() {
    Json value;
    if (!value_into(value, 0)) return std::nullopt;
    skip_white_space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr std::size_t kDirectDepth = 64;

  void skip_white_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value_into(Json& out, std::size_t depth) {
    skip_white_space();
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return depth < kDirectDepth && object_into(out, depth + 1);
      case '[':
        return depth < kDirectDepth && array_into(out, depth + 1);
      case '"': {
        std::string text;
        if (!string_into(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number_into(out);
    }
  }

  bool object_into(Json& out, std::size_t depth) {
    ++at_;
    out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    skip_white_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_white_space();
      std::string key;
      if (at_ >= text_.size() || text_[at_] != '"' || !string_into(key)) return false;
      skip_white_space();
      if (at_ >= text_.size() || text_[at_++] != ':') return false;
      Json value;
      if (!value_into(value, depth)) return false;
      if (repeats_allowed_) {
        object.insert_or_assign(std::move(key), std::move(value));
      } else if (!object.try_emplace(std::move(key), std::move(value)).second) {
        return false;
      }
      skip_white_space();
      if (at_ >= text_.size()) return false;
      const char next = text_[at_++];
      if (next == '}') return true;
      if (next != ',') return false;
    }
  }

  bool array_into(Json& out, std::size_t depth) {
    ++at_;
    out = Json::array();
    auto& array = out.get_ref<Json::array_t&>();
    skip_white_space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!value_into(array.emplace_back(), depth)) return false;
      skip_white_space();
      if (at_ >= text_.size()) return false;
      const char next = text_[at_++];
      if (next == ']') return true;
      if (next != ',') return false;
    }
  }

  // The high bits of the bytes of `word` that may end a run of plain characters: a quote, a
  // backslash, a control character or a non-ASCII byte. Every such byte is flagged, and a false
  // alarm (a borrow) only lies above a true one, so the lowest flag is where to look next.
  static std::uint64_t may_end_run(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
    return (word & kHighBits) | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
           ((word - kOnes * 0x20) & ~word & kHighBits);
  }

  // At the opening quote. Runs of plain characters are copied whole.
  bool string_into(std::string& out) {
    ++at_;
    for (;;) {
      std::size_t run = at_;
      for (;;) {
        for (std::uint64_t word; run + sizeof word <= text_.size(); run += sizeof word) {
          std::memcpy(&word, text_.data() + run, sizeof word);
          if (const std::uint64_t flagged = may_end_run(word)) {
            if constexpr (std::endian::native == std::endian::little) {
              run += static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
            }
            break;
          }
        }
        if (run >= text_.size()) break;
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        const std::size_t length = c < 0x80 ? 1 : utf8_sequence_length(text_, run);
        if (length == 0) return false;
        run += length;
      }
      out.append(text_.substr(at_, run - at_));
      at_ = run;
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\' || at_ >= text_.size()) return false;
      switch (text_[at_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's number grammar; integers as the library keeps them (unsigned unless negative), and the
  // rest, overflowing integers included, left to the library.
  bool number_into(Json& out) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || !is_digit(text_[at_])) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      integral = false;
      ++at_;
      if (at_ >= text_.size() || !is_digit(text_[at_])) return false;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_ >= text_.size() || !is_digit(text_[at_])) return false;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (!integral) {
      double number = 0;
      const auto [end, error] = std::from_chars(first, last, number);
      if (error != std::errc() || end != last) return false;
      out = number;
      return true;
    }
    if (*first == '-') {
      std::int64_t number = 0;
      const auto [end, error] = std::from_chars(first, last, number);
      if (error != std::errc() || end != last) return false;
      out = number;
      return true;
    }
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last) return false;
    out = number;
    return true;
  }

  std::string_view text_;
  bool repeats_allowed_ = true;
  std::size_t at_ = 0;
};

// The strict reading: the direct reader's value when it takes the text, else the library's parse,
// which gives every refusal its message.
Decoded<Json> parse_json_strictly(std::string_view text, bool last_key_wins) {
  if (auto direct = DirectJsonReader(text, /*repeats_allowed=*/last_key_wins).read()) return std::move(*direct);
  StrictBuilder builder(last_key_wins);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  if (!ok) return std::unexpected(DecodeError{std::move(builder.error)});
  if (auto refused = nul_after_value(text)) return std::unexpected(DecodeError{std::move(*refused)});
  return std::move(builder.root);
}

class MessageKeepingParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  MessageKeepingParser(Json& result, std::string& message) : Base(result, /*allow_exceptions=*/false), message_(message) {}

  // The same nesting limit as the strict reader: a deeper value would overflow the stack of
  // whoever copies or destroys it later.
  bool start_object(std::size_t size) { return open() && Base::start_object(size); }
  bool start_array(std::size_t size) { return open() && Base::start_array(size); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    // Without the library's "[json.exception.parse_error.101] " prefix, as the record reader.
    std::string_view what = error.what();
    if (const auto close = what.find("] "); what.starts_with('[') && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    message_.assign(what);
    return Base::parse_error(position, token, error);
  }

 private:
  bool open() {
    if (depth_ >= kMaxDepth) {
      message_ = kRecursionLimit;
      return false;
    }
    ++depth_;
    return true;
  }

  std::string& message_;
  std::size_t depth_ = 0;
};

}  // namespace

Decoded<Json> parse_json(std::string_view text) { return parse_json_strictly(text, false); }

Decoded<Json> parse_json_last_key_wins(std::string_view text) { return parse_json_strictly(text, true); }

Decoded<Json> parse_json_lenient(std::string_view text) {
  if (auto direct = DirectJsonReader(text).read()) return std::move(*direct);
  Json result;
  std::string message;
  MessageKeepingParser parser(result, message);
  if (Json::sax_parse(text.data(), text.data() + text.size(), &parser) && message.empty()) {
    if (auto refused = nul_after_value(text)) return std::unexpected(DecodeError{std::move(*refused)});
    return result;
  }
  if (message.empty()) message = "invalid JSON";
  return std::unexpected(DecodeError{std::move(message)});
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string out = "floating point `";
      append_json_double(out, value.get<double>());
      out += '`';
      return out;
    }
    case Json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

namespace decode_error {

DecodeError invalid_type(const Json& got, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_json_value(got), expected)};
}

DecodeError invalid_value(const Json& got, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_json_value(got), expected)};
}

DecodeError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

DecodeError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

DecodeError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

namespace {

// "unknown {what} `{name}`, expected …" in the wording of both unknown-name errors.
DecodeError unknown_name_error(std::string_view what, std::string_view name,
                               std::span<const std::string_view> expected) {
  if (expected.empty()) return {fmt::format("unknown {} `{}`, there are no {}s", what, name, what)};
  std::string message = fmt::format("unknown {} `{}`, expected ", what, name);
  if (expected.size() == 1) {
    fmt::format_to(std::back_inserter(message), "`{}`", expected[0]);
  } else if (expected.size() == 2) {
    fmt::format_to(std::back_inserter(message), "`{}` or `{}`", expected[0], expected[1]);
  } else {
    message += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) message += ", ";
      fmt::format_to(std::back_inserter(message), "`{}`", expected[i]);
    }
  }
  return {std::move(message)};
}

}  // namespace

DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_name_error("variant", name, expected);
}

DecodeError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return unknown_name_error("field", key, expected);
}

DecodeError custom(std::string message) { return {std::move(message)}; }

}  // namespace decode_error

Decoded<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto u = value.get_ref<const Json::number_unsigned_t&>();
    if (u <= max) return u;
    return std::unexpected(decode_error::invalid_value(value, name));
  }
  if (value.is_number_integer()) {
    const auto i = value.get_ref<const Json::number_integer_t&>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
    return std::unexpected(decode_error::invalid_value(value, name));
  }
  return std::unexpected(decode_error::invalid_type(value, name));
}

Decoded<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto u = value.get_ref<const Json::number_unsigned_t&>();
    if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
    return std::unexpected(decode_error::invalid_value(value, name));
  }
  if (value.is_number_integer()) {
    const auto i = value.get_ref<const Json::number_integer_t&>();
    if (i >= min && i <= max) return i;
    return std::unexpected(decode_error::invalid_value(value, name));
  }
  return std::unexpected(decode_error::invalid_type(value, name));
}

bool json_flag(const JsonObject& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->second.is_boolean() && found->second.get<bool>();
}

}  // namespace quorvantis::base
