#pragma once
// Where elapsed time comes from, so tests can pin it: a clock that never goes back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quorvantis::base {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
};

// The process's steady clock.
inline std::shared_ptr<const MonotonicClock> steady_monotonic_clock() {
  class Steady final : public MonotonicClock {
   public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
  };
  static const auto clock = std::make_shared<const Steady>();
  return clock;
}

// A monotonic clock that reads what it was advanced to; safe to advance from one thread while
// others read it.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override { return time_point{std::chrono::nanoseconds{nanos_.load()}}; }
  void advance(std::chrono::nanoseconds by) { nanos_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> nanos_{0};
};

}  // namespace quorvantis::base
