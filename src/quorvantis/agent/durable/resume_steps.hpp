#pragma once
// The steps of a durable resume between two of its store steps where a test may hold it, so that a
// process killed there leaves the file as a crash at that moment would: "claimed" (the resume claim
// is taken, nothing admitted yet) and "admitted" (the continuation is admitted, its effect not
// begun). A runtime calls its observer of these steps, when given one, with the step reached.

#include <functional>
#include <string_view>

namespace quorvantis::agent::durable {

inline constexpr std::string_view kResumeStepClaimed = "claimed";
inline constexpr std::string_view kResumeStepAdmitted = "admitted";

using ResumeStepObserver = std::function<void(std::string_view step)>;

}  // namespace quorvantis::agent::durable
