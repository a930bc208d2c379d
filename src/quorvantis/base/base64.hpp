#pragma once
// Standard base64 (RFC 4648 alphabet with `=` padding).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: the length must be a multiple of 4, padding only at the end, no other characters.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvantis::base
