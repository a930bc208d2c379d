#pragma once
// Trimming of Unicode white space from UTF-8 text, as user-facing inputs (task ids, subjects,
// file patterns) are compared after it.

#include <string_view>

namespace quorvantis::context {

// Whether the scalar value is Unicode white space (the White_Space property).
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode white space. Invalid UTF-8 is never trimmed.
std::string_view trim_unicode(std::string_view text);

}  // namespace quorvantis::context
