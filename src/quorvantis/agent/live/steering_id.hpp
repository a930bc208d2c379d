#pragma once
// The id a steering message gets when its sender names none: "steering-" and a number that starts
// from the wall clock's nanoseconds but strictly increases within the process. Ids are how a live
// run tells a repeated steer from a new one, so two steers in one clock tick, or after the clock
// stepped back, must not share one: the second would be answered the first's receipt and dropped.

#include <atomic>
#include <cstdint>
#include <string>

#include "quorvantis/base/time.hpp"

namespace quorvantis::agent {

class SteeringIdSequence {
 public:
  // The number is the larger of the clock's nanoseconds since the epoch (0 before it) and the
  // sequence's last number + 1.
  std::string next(const base::Clock& clock);

 private:
  std::atomic<std::uint64_t> last_{0};
};

// From the process-wide sequence on the system clock: the id of every steer sent without one.
std::string next_steering_id();

}  // namespace quorvantis::agent
