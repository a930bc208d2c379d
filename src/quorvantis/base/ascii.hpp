#pragma once
// ASCII letter case, for names that compare without case (HTTP headers, schemes, model names), and hex digits.

#include <string>
#include <string_view>

namespace quorvantis::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with its ASCII letters in lower case; other bytes unchanged.
std::string ascii_lowercase(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Lower-case hexadecimal digits, indexed by nibble.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

}  // namespace quorvantis::base
