#include "quorvantis/runtime/conventions/run_conventions.hpp"

#include <gtest/gtest.h>

namespace quorvantis::runtime {
namespace {

TEST(RunConventions, FailureReports) {
  AgentRunState state;
  AgentContext context;
  state.usage.requests = 3;
  auto report = fail_or_cancel_phase(state, context, AgentError::cancelled("stop"));
  EXPECT_EQ(report.kind, std::nullopt);
  EXPECT_EQ(state.status, core::RunLifecycle::cancelled);
  EXPECT_EQ(context.usage.requests, 3u);
  report = fail_or_cancel_phase(state, context, AgentError::step_limit_exceeded(5));
  EXPECT_EQ(report.kind, "step_limit_exceeded");
  EXPECT_EQ(state.status, core::RunLifecycle::failed);
}

}  // namespace
}  // namespace quorvantis::runtime
