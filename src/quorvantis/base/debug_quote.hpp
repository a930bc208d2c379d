#pragma once
// Quoting of names and texts inside messages: the text between double quotes with `"`, `\`, tab,
// carriage return, newline and NUL escaped as \" \\ \t \r \n \0, every other control character
// (C0, DEL, C1) as \u{1b} (lower-case hex, no leading zeros), and invalid UTF-8 as \u{fffd}.
// Every message of the system that quotes a name uses this one form.

#include <string>
#include <string_view>

namespace quorvantis::base {

std::string debug_quote(std::string_view text);

// Appends the quoted form to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace quorvantis::base
