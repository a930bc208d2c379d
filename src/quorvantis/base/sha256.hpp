#pragma once
// SHA-256 (OpenSSL) and lower-case hexadecimal.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvantis::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hasher, so large values can be streamed in rather than built as one text first.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(std::string_view data);
  Sha256& update(std::span<const std::uint8_t> data);
  // Ends the hash; the hasher starts over afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace quorvantis::base
