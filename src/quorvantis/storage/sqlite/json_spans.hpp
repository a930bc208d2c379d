#pragma once
// The members of a compact JSON object located in its text, so that a stored record can carry a
// bulky member over as it stands instead of decoding and encoding it again.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvantis::storage::sqlite {

// One member of an object: its key (as written, between the quotes) and where its value lies.
struct JsonMemberSpan {
  std::string_view key;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// The members of the object whose '{' is at `begin`, in text order; none when the text there is
// not a compact object (whitespace, an escaped key or a truncated value). Values are skipped, not
// checked: callers read texts this program's writer made.
std::optional<std::vector<JsonMemberSpan>> json_object_members(std::string_view text, std::size_t begin = 0);

// One element of an array: where it lies, and how deeply arrays and objects nest in it (a scalar
// is 0, `[]` is 1).
struct JsonElementSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t depth = 0;
};

// Where the value of the first member named `key` of the compact object at `begin` starts; none when
// no member before a text it cannot read is so named. The members after it are not read.
std::optional<std::size_t> find_json_member_value(std::string_view text, std::size_t begin, std::string_view key);

// Where the compact value at `at` ends, and how deeply it nests; none when there is none.
std::optional<JsonElementSpan> json_value_span(std::string_view text, std::size_t at);

// How deeply arrays and objects nest in the compact value that is the whole of `text`; none when
// it is not one.
std::optional<std::size_t> json_value_depth(std::string_view text);

// The member named `key`, if any.
const JsonMemberSpan* find_json_member(const std::vector<JsonMemberSpan>& members, std::string_view key);

}  // namespace quorvantis::storage::sqlite
