#include "quorvantis/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvantis::base {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t size = text.size();
  const unsigned char c = byte(pos);
  if (c < 0x80) return 1;
  const auto cont = [&](std::size_t i) { return i < size && (byte(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(pos + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (pos + 1 >= size) return 0;
    const unsigned char c1 = byte(pos + 1);
    // Overlong forms (E0 80..9F) and surrogates (ED A0..BF) are not scalar values.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;
    return cont(pos + 1) && cont(pos + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (pos + 1 >= size) return 0;
    const unsigned char c1 = byte(pos + 1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
    return cont(pos + 1) && cont(pos + 2) && cont(pos + 3) ? 4 : 0;
  }
  return 0;
}

std::size_t ascii_run_length(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t end = pos;
  for (std::uint64_t word; end + sizeof word <= text.size(); end += sizeof word) {
    std::memcpy(&word, text.data() + end, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
  return end - pos;
}

bool utf8_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    i += ascii_run_length(text, i);
    if (i == text.size()) break;
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Length of the longest prefix at `pos` that could still begin a valid sequence (at least 1): one
// replacement character stands for each such maximal subpart, as decoders commonly do.
std::size_t maximal_invalid_subpart(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  for (; taken < length && pos + taken < text.size(); ++taken) {
    const auto next = static_cast<unsigned char>(text[pos + taken]);
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
  }
  return taken;
}

}  // namespace

std::optional<std::string> utf8_strict_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n != 0) {
      i += n;
      continue;
    }
    const std::size_t bad = maximal_invalid_subpart(text, i);
    const auto lead = static_cast<unsigned char>(text[i]);
    // A valid start whose subpart runs into the end of the text was cut short, not corrupted.
    if (i + bad == text.size() && lead >= 0xC2 && lead <= 0xF4) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += kReplacement;
      i += maximal_invalid_subpart(text, i);
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // ASCII needs no decoding: tool output is mostly ASCII, and is counted whole.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string_view utf8_prefix_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_scalars; ++count) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

std::size_t utf8_floor_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  // Step back over continuation bytes, at most three, to the lead byte of the scalar.
  std::size_t start = index;
  while (start > 0 && index - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const std::size_t n = utf8_sequence_length(text, start);
  if (n != 0 && start + n > index) return start;
  return index;
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, utf8_floor_boundary(text, max_bytes));
}

namespace {

// The scalar value of the valid sequence of `length` bytes at text[pos].
char32_t decode_code_point(std::string_view text, std::size_t pos, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (length == 1) return lead;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return value;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = utf8_sequence_length(text, begin);
    if (length == 0 || !is_white_space(decode_code_point(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = utf8_sequence_length(text, start);
    if (length != end - start || !is_white_space(decode_code_point(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorvantis::base
