#include "quorvantis/base/time.hpp"

#include <cstdio>
#include <limits>

namespace quorvantis::base {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class SystemClock final : public Clock {
 public:
  Timestamp now() const override {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }
};

// Reads exactly `width` digits at text[pos].
bool read_digits(std::string_view text, std::size_t pos, int width, int& value) {
  if (pos + static_cast<std::size_t>(width) > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

void append_rfc3339(std::string& out, Timestamp time, UtcDesignator designator) {
  const auto day_point = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date{day_point};
  const auto in_day = time - day_point;
  const std::int64_t total_nanos = in_day.count();
  const std::int64_t secs = total_nanos / 1'000'000'000;
  const std::int64_t nanos = total_nanos % 1'000'000'000;

  // Written into a buffer and appended once: a record writes a few of these a row.
  char text[40];
  char* at = text;
  const auto digits = [&at](std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += width;
  };
  const int year = static_cast<int>(date.year());
  if (year < 0) {
    *at++ = '-';
    digits(-year, 4);
  } else {
    digits(year, 4);
  }
  *at++ = '-';
  digits(static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  digits(static_cast<unsigned>(date.day()), 2);
  *at++ = 'T';
  digits(secs / 3600, 2);
  *at++ = ':';
  digits(secs / 60 % 60, 2);
  *at++ = ':';
  digits(secs % 60, 2);
  if (nanos != 0) {
    *at++ = '.';
    if (nanos % 1'000'000 == 0) {
      digits(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      digits(nanos / 1'000, 6);
    } else {
      digits(nanos, 9);
    }
  }
  out.append(text, static_cast<std::size_t>(at - text));
  out += designator == UtcDesignator::z ? "Z" : "+00:00";
}

std::string format_rfc3339(Timestamp time, UtcDesignator designator) {
  std::string out;
  out.reserve(35);
  append_rfc3339(out, time, designator);
  return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !read_digits(text, 11, 2, hour) ||
      text[13] != ':' || !read_digits(text, 14, 2, minute) || text[16] != ':' ||
      !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int offset_hours = 0, offset_minutes = 0;
    if (!read_digits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Compute in seconds first and check the range that 64-bit nanoseconds can hold.
  const std::int64_t day_count = std::chrono::sys_days{date}.time_since_epoch().count();
  const std::int64_t epoch_seconds = day_count * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (epoch_seconds > kLimit || epoch_seconds < -kLimit) return std::nullopt;
  return Timestamp{nanoseconds{epoch_seconds * 1'000'000'000 + nanos}};
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace quorvantis::base
