#include "quorvantis/base/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/json_text.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::base {

namespace {

// 0: copied as is; 1: escaped; 2: start of a multi-byte sequence (validated).
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

template <class Text>
void append_escape(Text& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: {
      const char code[6] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0x0F]};
      out.append(code, 6);
    }
  }
}

}  // namespace

// Eight bytes are checked at a time, so that long plain texts cost a few instructions per word
// rather than a table look-up per byte.
std::size_t json_plain_run_end(std::string_view s, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  const auto has_zero_byte = [&](std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; };
  for (std::uint64_t word; pos + sizeof word <= s.size(); pos += sizeof word) {
    std::memcpy(&word, s.data() + pos, sizeof word);
    // A byte below 0x20 borrows through `word - 0x20…`; any false alarm only sends the word to the
    // byte-wise check below, which decides.
    const std::uint64_t special = (word & kHighBits) | ((word - 0x20 * kOnes) & ~word & kHighBits) |
                                  has_zero_byte(word ^ ('"' * kOnes)) | has_zero_byte(word ^ ('\\' * kOnes));
    if (special != 0) break;
  }
  while (pos < s.size() && kStringClass[static_cast<unsigned char>(s[pos])] == 0) ++pos;
  return pos;
}

template <class Text>
bool append_json_string(Text& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  bool exact = true;
  while (i < s.size()) {
    i = json_plain_run_end(s, i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (kStringClass[c] == 2) {
      const std::size_t n = utf8_sequence_length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      exact = false;
    } else {
      out.append(s.data() + run, i - run);
      append_escape(out, c);
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return exact;
}

template bool append_json_string(std::string& out, std::string_view s);
template bool append_json_string(LargeString& out, std::string_view s);

template <class Text>
bool append_json_double(Text& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return false;
  }
  // The shortest round-trip digits, laid out as decimal for exponents that keep the text short
  // and as scientific otherwise.
  char sci[32];
  const auto result = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = result.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int length = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  const int kk = exponent + 1;  // position of the decimal point relative to the digits
  const int k = kk - length;
  if (0 <= k && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out += 'e';
    char exp[8];
    const auto r = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, r.ptr);
  }
  return true;
}

template bool append_json_double(std::string& out, double d);
template bool append_json_double(LargeString& out, double d);

Writer::Writer() = default;

Writer::Writer(Json& target) : target_(&target) {}

Writer::Writer(TextSink& sink) : sink_(&sink) { out_.reserve(kSinkChunk + 1024); }

std::string Writer::take() {
  std::string text(out_);
  out_ = LargeString();
  return text;
}

void Writer::flush() {
  if (sink_ == nullptr || out_.empty()) return;
  sink_->consume(out_);
  out_.clear();
}

Json* Writer::place(Json&& v) {
  if (stack_.empty()) {
    *target_ = std::move(v);
    return target_;
  }
  Json& top = *stack_.back();
  if (top.is_array()) {
    auto& array = top.get_ref<Json::array_t&>();
    array.push_back(std::move(v));
    return &array.back();
  }
  Json& slot = top.get_ref<Json::object_t&>()[pending_key_];
  slot = std::move(v);
  return &slot;
}

void Writer::begin_object() {
  if (target_ != nullptr) {
    stack_.push_back(place(Json::object()));
    return;
  }
  separate();
  out_ += '{';
  comma_ = false;
}

void Writer::end_object() {
  if (target_ != nullptr) {
    stack_.pop_back();
    return;
  }
  out_ += '}';
  comma_ = true;
}

void Writer::begin_array() {
  if (target_ != nullptr) {
    stack_.push_back(place(Json::array()));
    return;
  }
  separate();
  out_ += '[';
  comma_ = false;
}

void Writer::end_array() {
  if (target_ != nullptr) {
    stack_.pop_back();
    return;
  }
  out_ += ']';
  comma_ = true;
}

void Writer::key(std::string_view name) {
  if (target_ != nullptr) {
    pending_key_.assign(name);
    return;
  }
  separate();
  // Keys are mostly short plain names: written in one piece, as the general road writes them.
  constexpr std::size_t kShortKey = 48;
  if (name.size() <= kShortKey && json_plain_run_end(name, 0) == name.size()) {
    char quoted[kShortKey + 3];
    quoted[0] = '"';
    std::memcpy(quoted + 1, name.data(), name.size());
    quoted[name.size() + 1] = '"';
    quoted[name.size() + 2] = ':';
    out_.append(quoted, name.size() + 3);
  } else {
    if (!append_json_string(out_, name)) lossy_ = true;
    out_ += ':';
  }
  comma_ = false;
}

void Writer::null() {
  if (target_ != nullptr) {
    place(Json());
    return;
  }
  separate();
  out_ += "null";
  comma_ = true;
}

void Writer::value(bool b) {
  if (target_ != nullptr) {
    place(Json(b));
    return;
  }
  separate();
  out_ += b ? "true" : "false";
  comma_ = true;
}

void Writer::value(std::string_view s) {
  if (target_ != nullptr) {
    place(Json(s));
    return;
  }
  separate();
  if (!append_json_string(out_, s)) lossy_ = true;
  comma_ = true;
}

void Writer::value(double d) {
  if (target_ != nullptr) {
    place(Json(d));
    return;
  }
  separate();
  if (!append_json_double(out_, d)) lossy_ = true;
  comma_ = true;
}

void Writer::value_int(std::int64_t i) {
  if (target_ != nullptr) {
    // Non-negative integers are kept unsigned, as the parser reads them.
    place(i >= 0 ? Json(static_cast<std::uint64_t>(i)) : Json(i));
    return;
  }
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::value_uint(std::uint64_t u) {
  if (target_ != nullptr) {
    place(Json(u));
    return;
  }
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::written_value(std::string_view text) {
  if (target_ != nullptr) {
    auto parsed = parse_json(text);
    if (!parsed) {
      fail(std::move(parsed.error().message));
      place(Json());
      return;
    }
    place(std::move(*parsed));
    return;
  }
  separate();
  // A text at least a chunk long goes to the sink as it stands rather than through the buffer:
  // the sink sees the same bytes, and the buffer never grows to the text's size.
  if (sink_ != nullptr && text.size() >= kSinkChunk) {
    flush();
    sink_->consume(text);
  } else {
    out_.append(text);
  }
  comma_ = true;
}

void Writer::value(const Json& json) {
  if (target_ != nullptr) {
    place(Json(json));
    return;
  }
  separate();
  write_json_text(json);
  comma_ = true;
}

void Writer::write_json_text(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out_ += "null";
      return;
    case Json::value_t::boolean:
      out_ += json.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, json.get_ref<const Json::number_integer_t&>());
      out_.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, json.get_ref<const Json::number_unsigned_t&>());
      out_.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      if (!append_json_double(out_, json.get_ref<const Json::number_float_t&>())) lossy_ = true;
      return;
    case Json::value_t::string:
      if (!append_json_string(out_, json.get_ref<const Json::string_t&>())) lossy_ = true;
      return;
    case Json::value_t::array: {
      out_ += '[';
      bool first = true;
      for (const auto& element : json.get_ref<const Json::array_t&>()) {
        if (!first) out_ += ',';
        first = false;
        write_json_text(element);
      }
      out_ += ']';
      return;
    }
    case Json::value_t::object: {
      out_ += '{';
      bool first = true;
      for (const auto& [name, element] : json.get_ref<const Json::object_t&>()) {
        if (!first) out_ += ',';
        first = false;
        if (!append_json_string(out_, name)) lossy_ = true;
        out_ += ':';
        write_json_text(element);
      }
      out_ += '}';
      return;
    }
    case Json::value_t::binary: {
      // Binary values never come from our parser; written as their byte array.
      out_ += '[';
      bool first = true;
      for (const auto b : json.get_ref<const Json::binary_t&>()) {
        if (!first) out_ += ',';
        first = false;
        char buf[4];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(b));
        out_.append(buf, r.ptr);
      }
      out_ += ']';
      return;
    }
  }
}

std::string dump_json(const Json& json) {
  Writer writer;
  writer.value(json);
  return writer.take();
}

}  // namespace quorvantis::base

namespace quorvantis::base {

std::string indent_json_text(std::string_view compact, int width) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  const auto new_line = [&] {
    out += '\n';
    out.append(depth * static_cast<std::size_t>(width), ' ');
  };
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          new_line();
        }
        break;
      case '}':
      case ']':
        --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quorvantis::base
