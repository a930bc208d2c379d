#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test support: checks the shape of generated identifiers.

#include <string_view>

namespace quorvantis::base::testing {

// Matches `text` against `pattern`, where 'x' is a lower-case hex digit, 'V' one of 8, 9, a, b, and
// any other character itself.
inline bool matches_hex_pattern(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (pattern[i] == 'x' ? !hex : pattern[i] == 'V' ? std::string_view("89ab").find(c) == std::string_view::npos
                                                      : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace quorvantis::base::testing
