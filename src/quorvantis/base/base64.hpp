#pragma once
// Standard base64 (RFC 4648 alphabet with `=` padding), and decoding of its URL-safe form.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Appends the encoding to `out`, growing it once: large payloads are written straight into the
// text that carries them.
void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes);

// Strict: the length must be a multiple of 4, padding only at the end and canonical (the bits a
// padded group leaves unused are zero), no other characters. The error says what is wrong and where
// ("invalid length 5", "invalid byte 33, offset 4", "invalid last symbol 108, offset 2").
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
// The same rules over the URL-safe alphabet ("-" and "_" in place of "+" and "/").
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace quorvantis::base
