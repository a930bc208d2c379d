#pragma once
// Errors of reading JSON into records, in the wording the system's messages use, and the strict
// text parser.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "quorvantis/base/json.hpp"

namespace quorvantis::base {

struct DecodeError {
  std::string message;
  const std::string& display() const { return message; }
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Parses JSON text, rejecting a key repeated in any object ("duplicate field `x`") and nesting
// deeper than 128 levels ("recursion limit exceeded").
Decoded<Json> parse_json(std::string_view text);
// As `parse_json`, but a repeated key keeps its last value (stored texts whose readers always
// accepted repeats).
Decoded<Json> parse_json_last_key_wins(std::string_view text);

// Parses JSON a peer sent (tool arguments, provider events): a repeated key is accepted, the last
// one wins. The error is the parser's own message, without the library's prefix; nesting deeper
// than 128 levels is refused as by `parse_json`.
Decoded<Json> parse_json_lenient(std::string_view text);

// What a value is, as error messages name it: string "x", integer `1`, floating point `1.5`,
// boolean `true`, null, map, sequence.
std::string describe_json_value(const Json& value);

namespace decode_error {

// "invalid type: {what the value is}, expected {expected}"
DecodeError invalid_type(const Json& got, std::string_view expected);
// "invalid value: {what the value is}, expected {expected}"
DecodeError invalid_value(const Json& got, std::string_view expected);
// "invalid length {length}, expected {expected}"
DecodeError invalid_length(std::size_t length, std::string_view expected);
// "missing field `{key}`"
DecodeError missing_field(std::string_view key);
// "duplicate field `{key}`"
DecodeError duplicate_field(std::string_view key);
// "unknown variant `{name}`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "unknown field `{key}`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
DecodeError unknown_field(std::string_view key, std::span<const std::string_view> expected);
// Any other message.
DecodeError custom(std::string message);

}  // namespace decode_error

// Integer reads with range checks: "invalid value: integer `-1`, expected u64", floats are
// "invalid type: floating point `1.5`, expected u64". `name` is u8/u16/u32/u64/i8/.../i64.
Decoded<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name);
Decoded<std::int64_t> read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name);

}  // namespace quorvantis::base
