#pragma once
// JSON text in the less common shapes: indented for files people read, and read with repeated keys
// tolerated at chosen places only.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "quorvantis/base/decode.hpp"

namespace quorvantis::base {

// The compact text a `Writer` made, indented by `width` spaces a level: one member or element a
// line, ": " after keys, empty objects and arrays kept as "{}" and "[]". Key order is kept.
std::string indent_json_text(std::string_view compact, int width = 2);

// Answers, for the keys leading from the top value to an object, whether a key repeated in that
// object keeps its last value (true) or fails (false). Array elements count as "".
using RepeatedKeyPolicy = std::function<bool(std::span<const std::string> path)>;

// As `parse_json`, but a repeated key in an object the policy names keeps its last value.
Decoded<Json> parse_json_allowing_repeats(std::string_view text, const RepeatedKeyPolicy& allowed);

// The most containers the strict readers let stand open at once; one more is "recursion limit
// exceeded".
inline constexpr std::size_t kJsonDepthLimit = 128;

// How deeply the containers of JSON text nest: 0 for a scalar, 1 for an object or array of scalars.
// The text is taken as valid; brackets inside strings do not count.
std::size_t json_text_depth(std::string_view text);

}  // namespace quorvantis::base
