#pragma once
// UTF-8 helpers: counting Unicode scalar values, cutting text only at scalar boundaries, and
// trimming Unicode white space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvantis::base {

// Length in bytes of the valid UTF-8 sequence starting at text[pos], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool utf8_valid(std::string_view text);

// The length of the run of ASCII bytes at `pos`, read a word at a time.
std::size_t ascii_run_length(std::string_view text, std::size_t pos);

// Strict decoding: none when the text is valid UTF-8, else the description of the first fault,
// "invalid utf-8 sequence of {n} bytes from index {i}" ({n} the length of the maximal invalid
// subpart) or "incomplete utf-8 byte sequence from index {i}" when the text ends inside a sequence.
std::optional<std::string> utf8_strict_error(std::string_view text);

// The text with each maximal invalid subsequence (a byte that cannot start a sequence, or the
// valid start of a sequence cut short) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view text);

// Number of scalar values (an invalid byte counts as one).
std::size_t utf8_scalar_count(std::string_view text);

// The longest prefix holding at most `max_scalars` scalar values.
std::string_view utf8_prefix_scalars(std::string_view text, std::size_t max_scalars);

// The longest prefix of at most `max_bytes` bytes that ends on a scalar boundary.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

// The largest scalar boundary at or below `index` (clamped to the text's size).
std::size_t utf8_floor_boundary(std::string_view text, std::size_t index);

// Whether the scalar value has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing Unicode white space. Invalid UTF-8 is never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace quorvantis::base
