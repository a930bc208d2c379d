#pragma once
// Random version-4 UUIDs from the system random source.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvantis::base {

// Fills `out` from the system random source (getrandom); aborts if the source fails, because no
// identifier or key may ever come from a weaker one.
void system_random(std::span<std::uint8_t> out);

// 16 random bytes with the version (4) and variant (RFC 4122) bits set.
std::array<std::uint8_t, 16> uuid_v4_bytes();

// Hyphenated lower-case form: 8-4-4-4-12 hexadecimal digits.
std::string uuid_v4();

// 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();

}  // namespace quorvantis::base
