#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Where a test stops a durable resume: the observer of the steps of `resume_steps.hpp`.

#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/resume_steps.hpp"

namespace quorvantis::agent::durable {

struct ResumeStepsTesting {
  // Called on each step a resume of `runtime` reaches from now on.
  static void observe(AgentRuntime& runtime, ResumeStepObserver observer) {
    runtime.core_->resume_steps = std::move(observer);
  }
};

}  // namespace quorvantis::agent::durable
