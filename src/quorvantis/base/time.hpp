#pragma once
// UTC timestamps with nanosecond precision, their RFC 3339 text, and the injectable clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvantis::base {

// Nanoseconds since the Unix epoch, UTC (years 1678 to 2261).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// How UTC is written after the time: "Z" (the system's form) or the numeric offset "+00:00" that
// some peers' formats require.
enum class UtcDesignator { z, numeric_offset };

// "2026-01-02T03:04:05Z", with 3, 6 or 9 fraction digits when the nanoseconds are not 0 (the fewest
// that hold the value).
std::string format_rfc3339(Timestamp time, UtcDesignator designator = UtcDesignator::z);
void append_rfc3339(std::string& out, Timestamp time, UtcDesignator designator = UtcDesignator::z);

// Accepts any UTC offset ("Z", "+02:00", "-05:30") and any number of fraction digits (beyond 9
// they are truncated); the separator may be "T", "t" or a space. Returns the instant in UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Where time comes from, so tests can fix it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

// The system's real-time clock.
std::shared_ptr<const Clock> system_clock();

// A clock that reads what it was set to; safe to set from one thread while others read it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp{}) : nanos_(start.time_since_epoch().count()) {}
  Timestamp now() const override { return Timestamp{std::chrono::nanoseconds{nanos_.load()}}; }
  void set(Timestamp time) { nanos_.store(time.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds by) { nanos_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> nanos_;
};

}  // namespace quorvantis::base
