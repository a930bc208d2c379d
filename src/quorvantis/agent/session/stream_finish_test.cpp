#include "quorvantis/agent/session/stream_finish.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/context/state_export.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;

TEST(SessionStreamFinish, WritesBackEitherOutcome) {
  // A failed run: the session's context is the run's final state and the error comes back.
  AgentSession failed(scripted_agent({}));
  auto joined = async::block_on(
      finish_into_session(spawn_live_run(failed.agent(), failed.context(), runtime::AgentInput::text("hello")), failed));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind(), AgentStreamError::Kind::agent);
  EXPECT_FALSE(failed.context().message_history.empty());
  EXPECT_FALSE(failed.last_run_state().has_value());

  // A completion with neither result nor error.
  context::AgentContext reached;
  reached.metadata.insert_or_assign("reached", true);
  AgentSession session(scripted_agent({}));
  auto empty = finish_completion_into_session(
      AgentStreamCompletion{context::export_full_state(reached), std::nullopt, {}, std::nullopt}, session);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), AgentStreamError::Kind::task_failed);
  EXPECT_EQ(empty.error().display(), "agent stream task failed: stream completed without result or error");
  EXPECT_EQ(session.context().metadata.at("reached"), true);

  // A result: the session takes its context and records the run.
  AgentSession succeeded(scripted_agent({ScriptedAttempt::text("done")}));
  auto result = async::block_on(finish_into_session(
      spawn_live_run(succeeded.agent(), succeeded.context(), runtime::AgentInput::text("hello")), succeeded));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(succeeded.context().message_history, result->context.message_history);
  EXPECT_TRUE(succeeded.last_run_state().has_value());
}

}  // namespace
}  // namespace quorvantis::agent
