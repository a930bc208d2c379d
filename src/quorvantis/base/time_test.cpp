#include "quorvantis/base/time.hpp"

#include <gtest/gtest.h>

namespace quorvantis::base {
namespace {

TEST(Rfc3339, FormatsWithTheFewestFractionDigits) {
  using namespace std::chrono;
  const Timestamp base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  const std::vector<std::pair<Timestamp, std::string_view>> cases = {
      {base, "2026-01-02T03:04:05Z"},
      {base + milliseconds{120}, "2026-01-02T03:04:05.120Z"},
      {base + microseconds{1}, "2026-01-02T03:04:05.000001Z"},
      {base + nanoseconds{7}, "2026-01-02T03:04:05.000000007Z"},
      {Timestamp{}, "1970-01-01T00:00:00Z"},
      {Timestamp{} - nanoseconds{1}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(format_rfc3339(time), text);
    EXPECT_EQ(parse_rfc3339(text), time) << text;
    // The numeric form differs only in its designator.
    auto numeric = std::string(text.substr(0, text.size() - 1)) + "+00:00";
    EXPECT_EQ(format_rfc3339(time, UtcDesignator::numeric_offset), numeric);
    EXPECT_EQ(parse_rfc3339(numeric), time) << numeric;
  }
}

TEST(Rfc3339, ReadsAnyOffsetAsUtc) {
  using namespace std::chrono;
  const auto utc = parse_rfc3339("2026-01-02T03:04:05Z");
  EXPECT_EQ(parse_rfc3339("2026-01-02T05:34:05+02:30"), utc);
  EXPECT_EQ(parse_rfc3339("2026-01-01T22:04:05-05:00"), utc);
  EXPECT_EQ(parse_rfc3339("2026-01-02t03:04:05z"), utc);
  EXPECT_EQ(parse_rfc3339("2026-01-02 03:04:05.1234567891Z"), *utc + nanoseconds{123456789});
}

TEST(Rfc3339, RejectsMalformedText) {
  for (const std::string_view text :
       {"", "2026-01-02", "2026-01-02T03:04:05", "2026-02-30T00:00:00Z", "2026-01-02T24:00:00Z",
        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Zjunk", "99999-01-01T00:00:00Z",
        "3000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(Clocks, ManualClockIsSettable) {
  using namespace std::chrono;
  ManualClock clock(Timestamp{seconds{10}});
  EXPECT_EQ(clock.now(), Timestamp{seconds{10}});
  clock.advance(seconds{5});
  EXPECT_EQ(clock.now(), Timestamp{seconds{15}});
  clock.set(Timestamp{});
  EXPECT_EQ(clock.now(), Timestamp{});
  EXPECT_GT(system_clock()->now(), *parse_rfc3339("2024-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace quorvantis::base
