#include "quorvantis/agent/session/runs.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/session/operations.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/bundles/task_tools.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;
using tools::test_support::call_of;

// A "guarded" tool that asks for approval until it has one, counting the runs it was approved in.
struct GuardedTool {
  std::shared_ptr<tools::test_support::FakeTool> tool = tools::test_support::fake_tool("guarded");
  std::shared_ptr<std::atomic<int>> approved_runs = std::make_shared<std::atomic<int>>(0);

  GuardedTool() {
    tool->handler_ = [runs = approved_runs](tools::ToolContext context, base::Json) -> asio::awaitable<tools::ToolOutcome> {
      if (!context.approval) co_return std::unexpected(tools::ToolError::approval_required(base::Json{}, "guarded"));
      runs->fetch_add(1);
      co_return tools::ToolResult(base::Json{{"done", true}});
    };
  }
};

// An agent that calls the guarded tool, then answers "finished".
runtime::Agent waiting_agent(const GuardedTool& guarded) {
  auto agent = scripted_agent({
      ScriptedAttempt::respond(runtime::test_support::calling({call_of("call_1", "guarded")})),
      ScriptedAttempt::text("finished"),
  });
  agent.tools.insert(guarded.tool);
  return agent;
}

ScriptedAttempt failing_attempt() { return ScriptedAttempt{model::ModelError::transport("line down"), {}}; }

LeasedSession leased(runtime::Agent agent) { return LeasedSession::of(AgentSession(std::move(agent))); }

bool session_free(const LeasedSession& session) {
  return !session.leases->busy() && session.session->try_lock().has_value();
}

AgentHitlResults approve_call_1() { return AgentHitlResults{{{"call_1", approve()}}, {}}; }

// ---- run ----

TEST(SessionRuns, RunOutcomesAreRecordedAndGiveTheSessionBack) {
  struct Row {
    std::string_view name;
    std::vector<ScriptedAttempt> script;
    std::optional<core::RunLifecycle> status;  // unset: the run fails
  };
  const std::vector<Row> rows{
      {"completed", {ScriptedAttempt::text("done")}, core::RunLifecycle::completed},
      {"failed", {failing_attempt()}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = leased(scripted_agent(row.script));
    auto lease = session.take_lease();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(session.take_lease()) << "busy while the lease is held";
    const auto result = async::block_on(run_session(session.session, lease, "hello"));
    EXPECT_TRUE(session_free(session));
    const auto recorded = (*session.session->try_lock())->last_run_state();
    const auto kept = (*session.session->try_lock())->context().message_history;
    if (row.status) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(result->state.status, *row.status);
      EXPECT_EQ(recorded, result->state);
      EXPECT_EQ(kept, result->message_history) << "the session keeps the run's context";
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), runtime::AgentError::Kind::model_error);
      EXPECT_FALSE(recorded.has_value()) << "a failure is not recorded";
      EXPECT_FALSE(kept.empty()) << "a failed run leaves the session's context as the run left it";
    }
  }
}

TEST(SessionRuns, WaitingRunIsASuccessAndResumesWithTheApprovedToolRunOnce) {
  GuardedTool guarded;
  auto session = leased(waiting_agent(guarded));
  const auto waiting = async::block_on(run_session(session.session, session.take_lease(), "delete"));
  ASSERT_TRUE(waiting.has_value()) << waiting.error().display();
  EXPECT_EQ(waiting->state.status, core::RunLifecycle::waiting);
  EXPECT_EQ(guarded.approved_runs->load(), 0);

  // Decisions for a run that is not the session's: refused, and the session is given back.
  auto lease = session.take_lease();
  const auto refused = async::block_on(
      resume_session_after_hitl(session.session, lease, AgentHitlResults{{{"call_9", approve()}}, {}}, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentHitlError::Kind::unknown_approval);
  EXPECT_TRUE(session_free(session));

  const auto resumed =
      async::block_on(resume_session_after_hitl(session.session, session.take_lease(), approve_call_1(), std::nullopt));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_EQ(resumed->output, "finished");
  EXPECT_EQ(resumed->state.status, core::RunLifecycle::completed);
  EXPECT_EQ(guarded.approved_runs->load(), 1);
  EXPECT_TRUE(session_free(session));

  // Nothing waits any more: a second resume runs nothing.
  const auto again =
      async::block_on(resume_session_after_hitl(session.session, session.take_lease(), approve_call_1(), std::nullopt));
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(guarded.approved_runs->load(), 1);
}

TEST(SessionRuns, ResumeForAGivenStateRunsTheApprovedToolOnce) {
  GuardedTool guarded;
  auto session = leased(waiting_agent(guarded));
  const auto waiting = async::block_on(run_session(session.session, nullptr, "delete"));
  ASSERT_TRUE(waiting.has_value());
  const auto resumed =
      async::block_on(resume_session_after_hitl(session.session, session.take_lease(), approve_call_1(), waiting->state));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_EQ(resumed->output, "finished");
  EXPECT_EQ(guarded.approved_runs->load(), 1);
  EXPECT_TRUE(session_free(session));
}

// A run whose caller gives up (its task aborted mid-run) lets go of the mutex and the lease, and
// records nothing.
TEST(SessionRuns, CancelledRunsGiveTheSessionBack) {
  // A tool that holds the run until the test aborts it.
  auto reached = std::make_shared<async::Event>();
  auto open = std::make_shared<async::Event>();
  auto hold = tools::test_support::fake_tool("hold");
  hold->handler_ = [reached, open](tools::ToolContext, base::Json) -> asio::awaitable<tools::ToolOutcome> {
    reached->set();
    co_await open->wait();
    co_return tools::ToolResult(base::Json{});
  };
  auto agent = scripted_agent({ScriptedAttempt::respond(runtime::test_support::calling({call_of("call_1", "hold")})),
                               ScriptedAttempt::text("never")});
  agent.tools.insert(hold);
  auto session = leased(std::move(agent));
  auto lease = session.take_lease();
  auto task = async::spawn(run_session(session.session, lease, "hello"));
  lease.reset();
  ASSERT_TRUE(eventually([&] { return reached->is_set(); }));
  EXPECT_TRUE(session.leases->busy());
  task.abort();
  EXPECT_TRUE(eventually([&] { return session_free(session); }));
  EXPECT_FALSE((*session.session->try_lock())->last_run_state().has_value());
}

TEST(SessionRuns, SettingsMakeSessionsAndAGivenEnvironmentReplacesTheirOwn) {
  using environment::testing::ScriptedEnvironmentProvider;
  const auto own = std::make_shared<ScriptedEnvironmentProvider>("own", ScriptedEnvironmentProvider::Script{});
  const auto given = std::make_shared<ScriptedEnvironmentProvider>("given", ScriptedEnvironmentProvider::Script{});
  context::SecurityConfig security;
  security.shell_review.emplace().enabled = true;
  const AgentSessionSettings settings{own, security};
  const auto replaced = settings.with_environment(given);
  EXPECT_EQ(replaced.environment, given);
  EXPECT_EQ(replaced.security, settings.security);
  EXPECT_EQ(settings.with_environment(nullptr).environment, own);
  EXPECT_EQ(AgentSessionSettings{}.with_environment(nullptr).environment, nullptr);

  // A new session and a restored one both take the environment and the security configuration.
  AgentSession source(scripted_agent({}));
  source.context().metadata = {{"kept", true}};
  const auto state = source.export_full_state();
  for (const auto* restore : {static_cast<const context::ResumableState*>(nullptr), &state}) {
    const auto session = settings.session(scripted_agent({}), restore);
    EXPECT_EQ(session.environment_provider(), own);
    EXPECT_EQ(session.context().security, security);
    EXPECT_EQ(session.context().metadata.contains("kept"), restore != nullptr);
  }
  const auto plain = AgentSessionSettings{}.session(scripted_agent({}));
  EXPECT_EQ(plain.environment_provider(), nullptr);
  EXPECT_EQ(plain.context().security, AgentSession(scripted_agent({})).context().security);
}

// The plain agent runs as a session does: the bundles' grants let task_create make a task.
TEST(SessionRuns, PlainAgentRunsOnASessionOfItsOwn) {
  model::ModelResponse calls;
  calls.parts.emplace_back(model::ToolCallPart{
      "call_1", "task_create", model::ToolArguments::parsed({{"subject", "Write it"}, {"description", "all of it"}})});
  auto agent = scripted_agent({ScriptedAttempt::respond(std::move(calls)), ScriptedAttempt::text("done")});
  for (const auto& tool : bundles::task_tools()->get_tools()) agent.tools.insert(tool);
  const auto result = async::block_on(run_agent(agent, {}, "plan"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->output, "done");
  std::optional<model::ToolReturnPart> returned;
  for (const auto& message : result->message_history.get()) {
    if (const auto* request = std::get_if<model::ModelRequest>(&message)) {
      for (const auto& part : request->parts) {
        if (const auto* tool_return = std::get_if<model::ToolReturnPart>(&part)) returned = *tool_return;
      }
    }
  }
  ASSERT_TRUE(returned);
  EXPECT_FALSE(returned->is_error) << returned->content.dump();

  // Waiting and failed outcomes come back as a session's do.
  GuardedTool guarded;
  const auto waiting = async::block_on(run_agent(waiting_agent(guarded), {}, "delete"));
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->state.status, core::RunLifecycle::waiting);
  const auto failed = async::block_on(run_agent(scripted_agent({failing_attempt()}), {}, "hello"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), runtime::AgentError::Kind::model_error);
}

// ---- stream ----

TEST(SessionRuns, StreamHoldsTheLeaseAndFillsTheSlotUntilFinished) {
  auto session = leased(scripted_agent({ScriptedAttempt::text("done")}));
  {
    // The mutex taken by another holder: refused at once, never waited for.
    auto held = session.session->try_lock();
    EXPECT_EQ(start_leased_session_stream(session.session, session.take_stream_lease(), "hello", {}, {}).error(),
              SessionRefusal::busy);
  }
  EXPECT_TRUE(session_free(session));
  {
    auto access = SessionOperation::begin(session);
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(SessionOperation::begin(session).error().kind(), SessionOperationError::Kind::busy);
    EXPECT_FALSE(session.take_stream_lease());
  }
  EXPECT_TRUE(session_free(session));

  auto started = start_leased_session_stream(session.session, session.take_stream_lease(), "hello", {}, {});
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(session.leases->busy());
  ASSERT_TRUE(session.leases->active_control());
  EXPECT_EQ(session.leases->active_control()->state(), (*started)->state());
  EXPECT_EQ(SessionOperation::begin(session).error().kind(), SessionOperationError::Kind::busy);
  auto lease = started->lease();
  auto finished = async::block_on(finish_session_stream(session.session, std::move(*started).take()));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(finished->stream_result.result.output, "done");
  lease->release();
  EXPECT_TRUE(session_free(session));
  EXPECT_FALSE(session.leases->active_control());
  EXPECT_EQ((*session.session->try_lock())->last_run_state(), finished->stream_result.result.state);
}

// A stream nobody took is interrupted; an interrupted run's finish reports it and still writes the
// session back.
TEST(SessionRuns, UntakenAndInterruptedStreamsStop) {
  auto gate = std::make_shared<GateObserver>("run_start");
  auto session = leased(scripted_agent({ScriptedAttempt::text("never")}).with_stream_observer(gate));
  auto started = start_leased_session_stream(session.session, session.take_stream_lease(), "hello", {}, {});
  ASSERT_TRUE(started.has_value());
  const auto state = (*started)->state();
  ASSERT_TRUE(eventually([&] { return gate->reached.is_set(); }));
  { auto dropped = std::move(*started); }
  EXPECT_TRUE(state->cancel_requested.load());
  gate->open.set();

  auto second_gate = std::make_shared<GateObserver>("run_start");
  auto interrupted = leased(scripted_agent({ScriptedAttempt::text("never")}).with_stream_observer(second_gate));
  auto running = start_leased_session_stream(interrupted.session, interrupted.take_stream_lease(), "hello", {}, {});
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(eventually([&] { return second_gate->reached.is_set(); }));
  (void)(*running)->control.interrupt(std::string("enough"));
  second_gate->open.set();
  auto finished = async::block_on(finish_session_stream(interrupted.session, std::move(*running).take()));
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().kind(), AgentStreamError::Kind::interrupted);
  EXPECT_EQ(finished.error().display(), "agent stream interrupted: enough");
}

TEST(SessionRuns, PlainAgentStreamHoldsTheLeaseOfItsOwnSession) {
  auto stream = start_agent_stream(scripted_agent({ScriptedAttempt::text("done")}), {}, "hello", {}, {});
  ASSERT_TRUE(stream.lease());
  EXPECT_EQ(stream.lease()->operation_id(), 1u);
  EXPECT_TRUE(stream.lease()->state()->busy());
  const auto session = stream.session();
  auto finished = async::block_on(finish_session_stream(session, std::move(stream).take()));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(finished->stream_result.result.output, "done");
}

// ---- resume as a stream ----

TEST(SessionRuns, ResumeAsAStreamRunsTheApprovedToolOnce) {
  GuardedTool guarded;
  auto session = leased(waiting_agent(guarded));
  ASSERT_TRUE(async::block_on(run_session(session.session, nullptr, "delete")).has_value());

  // Nothing given and nothing injected: refused, and the session given back.
  const auto refused =
      async::block_on(resume_session_after_hitl_stream(session.session, session.take_stream_lease(), {}, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentHitlError::Kind::no_waiting_run);
  EXPECT_TRUE(session_free(session));

  auto started = async::block_on(
      resume_session_after_hitl_stream(session.session, session.take_stream_lease(), approve_call_1(), {}));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  EXPECT_EQ(session.leases->active_control()->state(), (*started)->state());
  auto lease = started->lease();
  auto finished = async::block_on(finish_session_stream(session.session, std::move(*started).take()));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(finished->stream_result.result.output, "finished");
  EXPECT_EQ(guarded.approved_runs->load(), 1);
  lease->release();
  EXPECT_TRUE(session_free(session));
}

}  // namespace
}  // namespace quorvantis::agent
