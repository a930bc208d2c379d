#pragma once
// A tool call's measured duration and the metadata keys its return carries it under.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvantis::runtime {

inline constexpr std::string_view kToolDurationMsKey = "duration_ms";
inline constexpr std::string_view kToolDurationSecondsKey = "duration_seconds";

// In both forms a result carries: whole milliseconds and fractional seconds.
struct CallDuration {
  std::uint64_t ms = 0;
  double seconds = 0;
};

// Zero when `to` reads earlier than `from`.
inline CallDuration call_duration_between(std::chrono::steady_clock::time_point from,
                                          std::chrono::steady_clock::time_point to) {
  const auto elapsed = to > from ? to - from : std::chrono::steady_clock::duration::zero();
  return {static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
          std::chrono::duration<double>(elapsed).count()};
}

}  // namespace quorvantis::runtime
