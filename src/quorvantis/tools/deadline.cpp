#include "quorvantis/tools/deadline.hpp"

namespace quorvantis::tools {

std::optional<std::chrono::steady_clock::time_point> deadline_after_ms(std::uint64_t limit_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (limit_ms > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
}

}  // namespace quorvantis::tools
