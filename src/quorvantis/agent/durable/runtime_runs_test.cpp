#include "quorvantis/agent/durable/agent_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/durable/runtime_testing.hpp"
#include "quorvantis/async/destroyed_wait_testing.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::durable::runtime_runs_test {
namespace {

using runtime::test_support::ScriptedAttempt;
using testing::DurableFixture;
using testing::kDurableSession;

const std::string kSession(kDurableSession);

AgentBuilder scripted(std::vector<ScriptedAttempt> attempts) {
  return AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(std::move(attempts)));
}

ScriptedAttempt calling(std::string tool) {
  return ScriptedAttempt::respond(runtime::test_support::calling({tools::test_support::call_of("call_" + tool, tool)}));
}

// The runtime over the agent: durable on the fixture's store, or in memory.
AgentRuntime runtime_over(const DurableFixture& f, AgentBuilder agent, bool durable) {
  if (durable) return f.runtime(std::move(agent));
  return AgentRuntimeBuilder(std::move(agent)).build();
}

// The status the store recorded for the run, or "" when it has no record of it.
std::string recorded_status(const DurableFixture& f, const std::string& run_id) {
  auto text = f.sql("SELECT json_extract(record, '$.payload.status') FROM run_records WHERE run_id = '" + run_id + "'");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A tool that waits until `release` is set, counting its calls; `entered` is set at each call and
// `unwound` when a call's frame is destroyed before it returned.
struct WaitingTool {
  std::shared_ptr<tools::test_support::FakeTool> tool;
  std::shared_ptr<async::Event> entered = std::make_shared<async::Event>();
  std::shared_ptr<async::Event> release = std::make_shared<async::Event>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> unwound = std::make_shared<std::atomic<bool>>(false);

  explicit WaitingTool(std::string name) : tool(tools::test_support::fake_tool(std::move(name))) {
    tool->handler_ = [entered = entered, release = release, calls = calls, unwound = unwound](
                         tools::ToolContext, base::Json) -> boost::asio::awaitable<tools::ToolOutcome> {
      struct Unwound {
        std::shared_ptr<std::atomic<bool>> flag;
        bool returned = false;
        ~Unwound() {
          if (!returned) *flag = true;
        }
      } unwinding{unwound};
      ++*calls;
      entered->set();
      co_await release->wait();
      unwinding.returned = true;
      co_return tools::ToolResult(base::Json("ok"));
    };
  }
};

TEST(AgentRuntimeRun, CompletesInMemoryAndDurableCarryingTheRecordsAskedFor) {
  for (const bool durable : {false, true}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(durable ? "durable" : "in memory") + (stream ? ", run_stream" : ", run"));
      DurableFixture f;
      auto runtime = runtime_over(f, scripted({ScriptedAttempt::text("first"), ScriptedAttempt::text("second")}), durable);
      const auto run = [&](std::string prompt) {
        return async::block_on(stream ? runtime.run_stream(std::move(prompt)) : runtime.run(std::move(prompt)));
      };
      auto first = run("one");
      ASSERT_TRUE(first.has_value()) << first.error().display();
      EXPECT_EQ(first->result.output, "first");
      // A durable run is read by its recorder, so it carries its records whatever was asked.
      EXPECT_EQ(first->records.empty(), !durable && !stream);
      auto second = run("two");
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->result.output, "second");
      // The second run continued the session the first one left.
      EXPECT_EQ(runtime.session().context().message_history.size(), 4u);
      EXPECT_EQ(runtime.session().last_run_state()->status, core::RunLifecycle::completed);
      if (durable) {
        EXPECT_EQ(recorded_status(f, first->result.state.run_id.str()), "completed");
        EXPECT_EQ(recorded_status(f, second->result.state.run_id.str()), "completed");
      }
    }
  }
}

TEST(AgentRuntimeRun, AFailedRunIsRaisedAndRecordedFailed) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "in memory");
    DurableFixture f;
    auto runtime =
        runtime_over(f, scripted({ScriptedAttempt{model::ModelError::response_parsing("bad frame"), {}},
                                  ScriptedAttempt::text("after")}), durable);
    auto failed = async::block_on(runtime.run("one"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().display().find("bad frame"), std::string::npos) << failed.error().display();
    if (durable) {
      EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.status') FROM run_records"), "failed\n");
    }
    // The runtime is free again.
    auto after = async::block_on(runtime.run("two"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->result.output, "after");
  }
}

TEST(AgentRuntimeRun, AWaitingRunResumedByIdRunsTheApprovedToolExactlyOnce) {
  DurableFixture f;
  WaitingTool write("write");
  write.release->set();
  auto runtime = f.runtime(scripted({calling("write"), ScriptedAttempt::text("resumed answer")})
                               .tool(write.tool)
                               .approval_required_tool("write")
                               .value());
  auto waiting = async::block_on(runtime.run("write it"));
  ASSERT_TRUE(waiting.has_value());
  ASSERT_EQ(waiting->result.state.status, core::RunLifecycle::waiting);
  const auto waiting_run = waiting->result.state.run_id.str();
  EXPECT_EQ(recorded_status(f, waiting_run), "waiting");
  EXPECT_EQ(*write.calls, 0);

  const auto call_id = waiting->result.state.pending_approval_tool_returns.at(0).tool_call_id;
  auto resumed = async::block_on(runtime.resume_after_hitl_by_id(
      kSession, waiting_run, AgentHitlResults{{{call_id, test_support::approve()}}, {}}));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_EQ(resumed->result.output, "resumed answer");
  EXPECT_EQ(*write.calls, 1);
  const auto continuation = resumed->result.state.run_id.str();
  EXPECT_NE(continuation, waiting_run);
  EXPECT_EQ(recorded_status(f, continuation), "completed");
  EXPECT_EQ(recorded_status(f, waiting_run), "completed");
  // The run is not resumed twice: the approved call stays run once.
  auto again = async::block_on(runtime.resume_after_hitl_by_id(
      kSession, waiting_run, AgentHitlResults{{{call_id, test_support::approve()}}, {}}));
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(*write.calls, 1);

  // Without a store there is nothing to resume from.
  auto plain = AgentRuntimeBuilder(scripted({})).build();
  auto unbound = async::block_on(plain.resume_after_hitl_by_id(kSession, waiting_run, {}));
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().kind(), AgentDurabilityError::not_bound().kind());
}

// How a caller gives an operation up.
enum class GivingUp { task_aborted, wait_destroyed };
constexpr GivingUp kWaysOfGivingUp[] = {GivingUp::task_aborted, GivingUp::wait_destroyed};

const char* title(GivingUp how) {
  return how == GivingUp::task_aborted ? "the caller's task is aborted" : "the caller's wait is destroyed";
}

// Starts `operation` as a caller that gives it up, as `how` says, once `entered` is set. An aborted
// caller's task ends only once the operation ended, with its error, and the lock is given back by
// then; a destroyed wait never resumes, and `destroyed` keeps its caller until the test ends.
template <class T>
void give_up_once_entered(const AgentRuntime& runtime, boost::asio::awaitable<T> operation, const async::Event& entered,
                          GivingUp how, std::optional<async::testing::CallerWithWaitToDestroy>& destroyed) {
  if (how == GivingUp::wait_destroyed) {
    destroyed.emplace(std::move(operation));
    async::block_on(entered.wait());
    destroyed->destroy_wait();
    return;
  }
  auto task = async::spawn(std::move(operation));
  async::block_on(entered.wait());
  task.abort();
  auto ended = async::block_on(task.join());
  ASSERT_TRUE(ended.has_value()) << ended.error().display();
  EXPECT_FALSE(ended->has_value());
  EXPECT_TRUE(runtime.try_hold().has_value());
}

// The caller gives the run up while the run's tool waits: the run is stopped and recorded as
// cancelled before the next run gets the runtime; an aborted caller finds it recorded already.
TEST(AgentRuntimeRun, ACallerWhoGivesUpLeavesTheRunRecordedCancelled) {
  for (const auto how : kWaysOfGivingUp) {
    SCOPED_TRACE(title(how));
    DurableFixture f;
    WaitingTool wait("wait");
    auto runtime = f.runtime(scripted({calling("wait"), ScriptedAttempt::text("after")}).tool(wait.tool));
    std::optional<async::testing::CallerWithWaitToDestroy> destroyed;
    give_up_once_entered(runtime, runtime.run("one"), *wait.entered, how, destroyed);
    if (how == GivingUp::task_aborted) {
      EXPECT_TRUE(*wait.unwound);
      EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.status') FROM run_records"), "cancelled\n");
    }

    auto after = async::block_on(runtime.run("two"));
    ASSERT_TRUE(after.has_value()) << after.error().display();
    EXPECT_EQ(after->result.output, "after");
    EXPECT_TRUE(*wait.unwound);
    EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.status'), json_extract(record, "
                    "'$.payload.terminal_error.code') FROM run_records WHERE run_id != '" +
                    after->result.state.run_id.str() + "'"),
              "cancelled|agent_cancelled\n");
    EXPECT_EQ(recorded_status(f, after->result.state.run_id.str()), "completed");
    if (destroyed) {
      EXPECT_FALSE(destroyed->resumed());
    }
  }
}

// Given up once the continuation runs, the resume stops the continuation and records both runs as
// cancelled before the next run gets the runtime.
TEST(AgentRuntimeRun, AResumeWhoseCallerGivesUpIsRecordedCancelled) {
  for (const auto how : kWaysOfGivingUp) {
    SCOPED_TRACE(title(how));
    DurableFixture f;
    WaitingTool write("write");
    write.release->set();
    WaitingTool wait("wait");
    auto runtime = f.runtime(scripted({calling("write"), calling("wait"), ScriptedAttempt::text("after")})
                                 .tool(write.tool)
                                 .tool(wait.tool)
                                 .approval_required_tool("write")
                                 .value());
    auto waiting = async::block_on(runtime.run("write it"));
    ASSERT_TRUE(waiting.has_value());
    const auto waiting_run = waiting->result.state.run_id.str();
    const auto call_id = waiting->result.state.pending_approval_tool_returns.at(0).tool_call_id;
    std::optional<async::testing::CallerWithWaitToDestroy> destroyed;
    give_up_once_entered(runtime,
                         runtime.resume_after_hitl_by_id(kSession, waiting_run,
                                                         AgentHitlResults{{{call_id, test_support::approve()}}, {}}),
                         *wait.entered, how, destroyed);

    auto after = async::block_on(runtime.run("next"));
    ASSERT_TRUE(after.has_value()) << after.error().display();
    EXPECT_EQ(after->result.output, "after");
    EXPECT_TRUE(*wait.unwound);
    EXPECT_EQ(*write.calls, 1);
    EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.status') FROM run_records WHERE run_id != '" +
                    after->result.state.run_id.str() + "'"),
              "cancelled\ncancelled\n");
    if (destroyed) {
      EXPECT_FALSE(destroyed->resumed());
    }
  }
}

TEST(AgentRuntimeStream, AFinishedStreamIsWrittenIntoTheSessionAndRecorded) {
  DurableFixture f;
  auto runtime = f.runtime(scripted({ScriptedAttempt::text("streamed")}));
  auto started = runtime.stream("go");
  ASSERT_TRUE(started.has_value());
  auto finished = async::block_on(started->finish.finish(std::move(started->handle)));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(finished->result.output, "streamed");
  EXPECT_EQ(runtime.session().context().message_history.size(), 2u);
  const auto run_id = finished->result.state.run_id.str();
  EXPECT_EQ(recorded_status(f, run_id), "completed");
  EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.input[0].text') FROM run_records WHERE run_id = '" + run_id + "'"),
            "go\n");
}

TEST(AgentRuntimeStream, AnInterruptedStreamIsRecordedCancelled) {
  DurableFixture f;
  WaitingTool wait("wait");
  auto runtime = f.runtime(scripted({calling("wait"), ScriptedAttempt::text("never shown")}).tool(wait.tool));
  auto started = runtime.stream("go");
  ASSERT_TRUE(started.has_value());
  async::block_on(wait.entered->wait());
  (void)started->handle.control_handle().interrupt("user left");
  wait.release->set();
  auto finished = async::block_on(started->finish.finish(std::move(started->handle)));
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.status'), json_extract(record, "
                  "'$.payload.terminal_error.code') FROM run_records"),
            "cancelled|agent_cancelled\n");
}

// A run counts as holding the runtime from its call; what must not wait is refused at once while a
// run holds or awaits the lock, and a second run waits for its turn instead.
TEST(AgentRuntime, ABusyRuntimeRefusesAtOnceWhatMustNotWait) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "in memory");
    DurableFixture f;
    WaitingTool wait("wait");
    auto runtime = runtime_over(
        f, scripted({calling("wait"), ScriptedAttempt::text("first"), ScriptedAttempt::text("second")}).tool(wait.tool),
        durable);
    auto first_call = runtime.run("one");
    // Not started yet, already counted.
    EXPECT_FALSE(runtime.stream("x").has_value());
    auto first = async::spawn(std::move(first_call));
    async::block_on(wait.entered->wait());
    EXPECT_EQ(runtime.stream("x").error().display(), kRuntimeBusy);
    EXPECT_FALSE(runtime.export_state().has_value());
    EXPECT_FALSE(runtime.export_full_state().has_value());
    EXPECT_FALSE(runtime.set_environment(std::make_shared<environment::VirtualEnvironmentProvider>(environment::VirtualEnvironmentProvider::create())).has_value());
    EXPECT_FALSE(runtime.try_hold().has_value());
    auto second = async::spawn(runtime.run("two"));
    wait.release->set();
    auto first_done = async::block_on(first.join());
    auto second_done = async::block_on(second.join());
    ASSERT_TRUE(first_done.has_value() && first_done->has_value());
    ASSERT_TRUE(second_done.has_value() && second_done->has_value());
    EXPECT_EQ((*first_done)->result.output, "first");
    EXPECT_EQ((*second_done)->result.output, "second");
    // Free again: the members that never wait go through.
    EXPECT_TRUE(runtime.export_state().has_value());
    auto started = runtime.stream("three");
    ASSERT_TRUE(started.has_value());
    (void)started->handle.control_handle().interrupt("stop");
    (void)async::block_on(started->finish.finish(std::move(started->handle)));
  }
}

// The runtime's operations keep it alive: a run goes on to its end after the caller's handle is gone.
TEST(AgentRuntime, ARunOutlivesTheHandleItWasStartedFrom) {
  DurableFixture f;
  WaitingTool wait("wait");
  std::optional<AgentRuntime> runtime = f.runtime(scripted({calling("wait"), ScriptedAttempt::text("done")}).tool(wait.tool));
  auto running = async::spawn(runtime->run("one"));
  async::block_on(wait.entered->wait());
  runtime.reset();
  wait.release->set();
  auto done = async::block_on(running.join());
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->result.output, "done");
  EXPECT_EQ(recorded_status(f, (*done)->result.state.run_id.str()), "completed");
}

}  // namespace
}  // namespace quorvantis::agent::durable::runtime_runs_test
