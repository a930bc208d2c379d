#pragma once
// A hold that a test may put on a durable resume between two of its store steps, so that a process
// killed there leaves the file as a crash at that moment would: "claimed" (the resume claim is
// taken, nothing admitted yet) and "admitted" (the continuation is admitted, its effect not begun).
// Only the test module sets it; unset, passing a step costs one atomic load.

#include <atomic>
#include <string_view>

namespace quorvantis::agent::durable {

inline constexpr std::string_view kResumeStepClaimed = "claimed";
inline constexpr std::string_view kResumeStepAdmitted = "admitted";

using ResumeStepProbe = void (*)(std::string_view step);

inline std::atomic<ResumeStepProbe> resume_step_probe{nullptr};

inline void reach_resume_step(std::string_view step) {
  if (const auto probe = resume_step_probe.load(std::memory_order_acquire)) probe(step);
}

}  // namespace quorvantis::agent::durable
