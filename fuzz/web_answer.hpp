#pragma once
// A web service's answer as the fuzz targets read it: the first byte picks the HTTP status, the
// second a count, the rest is the body.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_target.hpp"

namespace quorvantis::fuzz {

struct WebAnswer {
  std::uint16_t status = 200;
  std::uint8_t count = 0;
  std::string_view body;
};

inline std::optional<WebAnswer> web_answer(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint16_t, 10> kStatuses = {200, 201, 204, 299, 199, 301, 400, 401, 429, 503};
  if (size < 2) return std::nullopt;
  return WebAnswer{.status = kStatuses[data[0] % kStatuses.size()],
                   .count = data[1],
                   .body = as_text(data + 2, size - 2)};
}

}  // namespace quorvantis::fuzz
