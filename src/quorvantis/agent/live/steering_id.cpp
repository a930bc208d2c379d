#include "quorvantis/agent/live/steering_id.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvantis::agent {

std::string SteeringIdSequence::next(const base::Clock& clock) {
  const std::int64_t since_epoch = clock.now().time_since_epoch().count();
  const std::uint64_t reading = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  std::uint64_t last = last_.load();
  std::uint64_t number = 0;
  do {
    number = std::max(reading, last + 1);
  } while (!last_.compare_exchange_weak(last, number));
  return fmt::format("steering-{}", number);
}

std::string next_steering_id() {
  static SteeringIdSequence sequence;
  static const auto clock = base::system_clock();
  return sequence.next(*clock);
}

}  // namespace quorvantis::agent
