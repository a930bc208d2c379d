#include "quorvantis/agent/session/session.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/bundles/task_tools.hpp"
#include "quorvantis/context/state_export.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;

const context::ToolCapabilityGrant& task_grant() {
  static const auto grant = context::ToolCapabilityGrant{}.with_context_capabilities({"quorvantis.context.tasks"});
  return grant;
}

TEST(AgentSession, NewSessionsGetTheirOwnIdAndTheTaskGrants) {
  const auto agent = scripted_agent({});
  const AgentSession first(agent);
  const AgentSession second(agent);
  ASSERT_TRUE(first.context().session_id && second.context().session_id);
  const std::regex session_id("session_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first.context().session_id->str(), session_id)) << first.context().session_id->str();
  EXPECT_NE(first.context().session_id, second.context().session_id);
  EXPECT_EQ(context::tool_capability_grant(first.context(), "task_update"), task_grant());
  EXPECT_FALSE(first.last_run_state().has_value());
  EXPECT_FALSE(first.durable_hitl_preparation());
  EXPECT_EQ(first.export_state().session_id, first.context().session_id);
}

TEST(AgentSession, FromStateKeepsTheIdAndGrantsTheTaskTools) {
  context::AgentContext imported;
  imported.set_session_id(core::SessionId("session_kept"));
  imported.metadata = {{"note", "imported"}};
  const auto state = context::export_full_state(imported);

  const auto session = AgentSession::from_state(scripted_agent({}), state);
  EXPECT_EQ(session.context().session_id, core::SessionId("session_kept"));
  EXPECT_EQ(session.context().metadata, imported.metadata);
  for (const auto* name : {"task_create", "task_get", "task_update", "task_list"}) {
    EXPECT_EQ(context::tool_capability_grant(session.context(), name), task_grant()) << name;
  }
  EXPECT_FALSE(session.last_run_state().has_value());
}

TEST(AgentSession, WriteBackOrderDecidesTheRecordedState) {
  AgentSession session(scripted_agent({ScriptedAttempt::text("done")}));
  session.context().metadata.insert_or_assign("quorvantis.durable_run_id", std::string(kTestRunId));
  auto handle = spawn_live_run(session.agent(), session.context(), runtime::AgentInput::text("hello"));
  auto finished = map_stream_join_result(join_task(handle));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  auto final_context = finished->context;
  const auto& result = finished->stream_result.result;

  session.replace_context(final_context);
  session.record_result(result);
  ASSERT_TRUE(session.last_run_state().has_value());
  EXPECT_EQ(*session.last_run_state(), result.state);
  EXPECT_EQ(session.last_run_state()->output, "done");
  // The replaced context gets the grants again.
  EXPECT_EQ(context::tool_capability_grant(session.context(), "task_list"), task_grant());

  session.record_result(result);
  session.replace_context(final_context);
  EXPECT_FALSE(session.last_run_state().has_value());
}

// A run that succeeds is taken back (its context, with the task grants, and its state as the last
// one); a run that fails answers the loop's own error and records nothing, its context left as the
// run left it.
TEST(AgentSession, RunTakesASuccessBackAndRecordsNoFailure) {
  AgentSession session(scripted_agent({ScriptedAttempt::text("done")}));
  const auto first = async::block_on(session.run("hello"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(session.last_run_state().has_value());
  EXPECT_EQ(*session.last_run_state(), first->state);
  for (const auto* name : {"task_create", "task_get", "task_update", "task_list"}) {
    EXPECT_EQ(context::tool_capability_grant(session.context(), name), task_grant()) << name;
  }
  const auto history_after_first = session.context().message_history.size();
  EXPECT_GT(history_after_first, 0u);

  // The script is spent: the model call fails.
  const auto second = async::block_on(session.run("again"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), runtime::AgentError::Kind::model_error);
  EXPECT_NE(second.error().display().find("script exhausted"), std::string::npos) << second.error().display();
  ASSERT_TRUE(session.last_run_state().has_value());
  EXPECT_EQ(*session.last_run_state(), first->state);
  EXPECT_GT(session.context().message_history.size(), history_after_first);
}

TEST(AgentSession, EnvironmentProviderFollowsSetEnvironment) {
  AgentSession session(scripted_agent({}));
  EXPECT_EQ(session.environment_provider(), nullptr);
  const auto first = std::make_shared<environment::testing::ScriptedEnvironmentProvider>("first", environment::testing::ScriptedEnvironmentProvider::Script{});
  const auto second = std::make_shared<environment::testing::ScriptedEnvironmentProvider>("second", environment::testing::ScriptedEnvironmentProvider::Script{});
  session.set_environment(first);
  EXPECT_EQ(session.environment_provider(), first);
  session.set_environment(second);
  EXPECT_EQ(session.environment_provider(), second);
}

TEST(AgentSession, RunOverridesStayOffTheSessionWhileTheRunStreams) {
  auto gate = std::make_shared<GateObserver>("run_start");
  AgentSession session(scripted_agent({ScriptedAttempt::text("done")}).with_stream_observer(gate));
  session.context().metadata = {{"quorvantis.durable_run_id", std::string(kTestRunId)}, {"k", "session"}};
  const auto before = session.export_full_state();

  auto options = AgentRunOptions{}.with_context_metadata({{"k", "run"}}).with_trace_metadata({{"t", 1}});
  auto handle = session.stream_with_run_and_stream_options("hello", std::move(options), AgentStreamOptions{8});
  ASSERT_TRUE(eventually([&] { return gate->reached.is_set(); }));
  EXPECT_EQ(shared_context(handle).metadata.at("k"), "run");
  EXPECT_EQ(session.export_full_state(), before);
  EXPECT_EQ(handle.options.buffer_size, 8u);

  gate->open.set();
  auto finished = map_stream_join_result(join_task(handle));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(session.export_full_state(), before);
}

TEST(AgentSession, DurablePreparationComesFromTheAgentsExecutor) {
  EXPECT_FALSE(AgentSession(scripted_agent({}).with_executor(std::make_shared<context::DirectAgentExecutor>()))
                   .durable_hitl_preparation());
  EXPECT_TRUE(AgentSession(scripted_agent({}).with_executor(std::make_shared<DurablePreparationExecutor>()))
                  .durable_hitl_preparation());
}

}  // namespace
}  // namespace quorvantis::agent
