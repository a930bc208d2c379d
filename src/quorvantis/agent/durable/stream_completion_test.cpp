#include "quorvantis/agent/durable/agent_runtime.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/runtime_testing.hpp"
#include "quorvantis/agent/durable/ensure_session.hpp"
#include "quorvantis/async/timer_source.hpp"
#include "quorvantis/context/state_export.hpp"

namespace quorvantis::agent::durable::stream_completion_test {
namespace {

using runtime::test_support::ScriptedAttempt;
using testing::DurableFixture;
using testing::kDurableSession;
using Strings = std::vector<std::string>;

const std::string kSession(kDurableSession);
const auto kBusy = session::SessionStoreError::temporarily_unavailable("database is locked");

stream::AgentStreamRecord text_record(std::uint64_t sequence) {
  return {.sequence = sequence,
          .event = stream::ModelStreamEvent{.step = 1, .event = model::PartDelta::text(0, "partial ")}};
}

// A failed run's completion as the live stream leaves it: the runtime's state with the run's ids.
AgentStreamCompletion failed_completion(const AgentRuntime& runtime, std::optional<AgentStreamError> error,
                                        runtime::StreamRecords records, std::string run_id = "run_f") {
  auto state = runtime.session().export_full_state();
  state.run_id = core::RunId(run_id);
  state.conversation_id = core::ConversationId("conv_f");
  return AgentStreamCompletion{std::move(state), std::nullopt, std::move(records), std::move(error)};
}

std::string persist_failure(AgentRuntime& runtime, const AgentStreamCompletion& completion,
                            std::vector<model::ToolReturnPart> pending_before = {},
                            std::optional<core::RunId> restore = std::nullopt) {
  auto recorded = async::block_on(
      testing::persist_stream_failure(runtime, runtime::AgentInput::text("go"), completion, pending_before,
                                      std::move(restore)));
  return recorded ? std::string("ok") : recorded.error().display();
}

std::string marker_kind(const session::RunEvidenceCommit& commit) {
  if (commit.replay_events.empty()) return "none";
  const auto* terminal = std::get_if<stream::ReplayTerminal>(&commit.replay_events.back().event);
  if (!terminal) return "none";
  return std::visit([](const auto& marker) { return std::string(std::decay_t<decltype(marker)>::kKind); },
                    terminal->marker);
}

TEST(PersistStreamFailure, EachStreamErrorIsRecordedWithItsStatusAndCodes) {
  struct Case {
    std::string name;
    std::optional<AgentStreamError> error;
    runtime::StreamRecords records;
    session::DurableRunStatus status;
    std::string code;
    std::string message;
    // Absent: no live-stream metadata.
    std::optional<std::string> metadata_code;
    // The sequence of the appended run_cancelled record; absent: none appended.
    std::optional<std::uint64_t> appended;
    std::string marker;
  };
  const auto cancelled_record = stream::AgentStreamRecord{
      .sequence = 2, .event = stream::RunCancelledEvent{.run_id = "run_f", .reason = "earlier"}};
  const std::vector<Case> cases = {
      {"runtime unavailable", AgentStreamError::runtime_unavailable("no runtime"), {text_record(0)},
       session::DurableRunStatus::failed, "stream_runtime_unavailable", "live stream runtime is unavailable",
       "stream_runtime_unavailable", std::nullopt, "run_failed"},
      {"interrupted", AgentStreamError::interrupted("user left"), {text_record(0), text_record(4)},
       session::DurableRunStatus::cancelled, "agent_cancelled", "agent run cancelled", "agent_cancelled", 5,
       "run_cancelled"},
      {"interrupted without records", AgentStreamError::interrupted("user left"), {},
       session::DurableRunStatus::cancelled, "agent_cancelled", "agent run cancelled", "agent_cancelled", 0,
       "run_cancelled"},
      {"interrupted with its own cancel record", AgentStreamError::interrupted("user left"),
       {text_record(0), cancelled_record}, session::DurableRunStatus::cancelled, "agent_cancelled",
       "agent run cancelled", "agent_cancelled", std::nullopt, "run_cancelled"},
      {"task failed", AgentStreamError::task_failed("boom"), {text_record(0)}, session::DurableRunStatus::failed,
       "stream_worker_failed", "live stream worker failed", "stream_worker_failed", std::nullopt, "run_failed"},
      {"cancelled agent error", AgentStreamError::agent(runtime::AgentError::cancelled("stop")), {text_record(0)},
       session::DurableRunStatus::cancelled, "agent_cancelled", "agent run cancelled", "cancelled", 1,
       "run_cancelled"},
      {"model error", AgentStreamError::agent(runtime::AgentError::model(model::ModelError::transport("reset"))),
       {text_record(0)}, session::DurableRunStatus::failed, "model_error",
       runtime::AgentError::model(model::ModelError::transport("reset")).public_message(), "model_error",
       std::nullopt, "run_failed"},
      {"no error at all", std::nullopt, {text_record(0)}, session::DurableRunStatus::failed, "stream_worker_failed",
       "live stream worker failed", std::nullopt, std::nullopt, "run_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DurableFixture f;
    auto runtime = f.scripted_runtime({});
    ASSERT_TRUE(async::block_on(ensure_durable_session(runtime)).has_value());
    f.clear_logs();
    ASSERT_EQ(persist_failure(runtime, failed_completion(runtime, c.error, c.records)), "ok");
    const auto commits = f.store->commits();
    ASSERT_EQ(commits.size(), 1u);
    const auto& commit = commits[0];
    EXPECT_EQ(commit.run.status, c.status);
    ASSERT_TRUE(commit.run.terminal_error.has_value());
    EXPECT_EQ(commit.run.terminal_error->code, c.code);
    EXPECT_EQ(commit.run.terminal_error->message, c.message);
    EXPECT_TRUE(commit.run.structured_output.is_null());
    EXPECT_EQ(commit.run.conversation_id, core::ConversationId("conv_f"));
    if (c.metadata_code) {
      EXPECT_EQ(commit.run.metadata.at("live_stream_error"), c.message);
      EXPECT_EQ(commit.run.metadata.at("live_stream_error_code"), *c.metadata_code);
    } else {
      EXPECT_FALSE(commit.run.metadata.contains("live_stream_error"));
      EXPECT_FALSE(commit.run.metadata.contains("live_stream_error_code"));
    }
    ASSERT_EQ(commit.stream_records.size(), c.records.size() + (c.appended ? 1 : 0));
    if (c.appended) {
      const auto& last = commit.stream_records.back();
      EXPECT_EQ(last.sequence, *c.appended);
      const auto* event = std::get_if<stream::RunCancelledEvent>(&last.event);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->run_id, "run_f");
      EXPECT_EQ(event->reason, "agent run cancelled");
    }
    EXPECT_EQ(marker_kind(commit), c.marker);
    EXPECT_EQ(f.store->operations(),
              (Strings{"load_run", "load_checkpoints", "commit_run_evidence", "pending_stream_publications",
                       "acknowledge_stream_publication", "acknowledge_stream_publication"}));
    EXPECT_EQ(commit.context_state.metadata.at("quorvantis.durable_run_id"), "run_f");
  }
}

TEST(PersistStreamFailure, TheSessionTakesTheFinalStateAndKeepsEarlierAnswers) {
  DurableFixture f;
  auto runtime = f.scripted_runtime({});
  ASSERT_TRUE(async::block_on(ensure_durable_session(runtime)).has_value());
  f.clear_logs();

  // Without a run id: the context is replaced and the store is not asked.
  auto no_run = failed_completion(runtime, AgentStreamError::task_failed("x"), {});
  no_run.final_state.run_id.reset();
  no_run.final_state.metadata.insert_or_assign("marker", "final");
  ASSERT_EQ(persist_failure(runtime, no_run), "ok");
  EXPECT_TRUE(f.store->calls().empty());
  EXPECT_EQ(runtime.session().context().metadata.at("marker"), "final");
  EXPECT_EQ(runtime.session().context().metadata.at("quorvantis.durable_session_id"), kSession);

  // Two approvals pending before a run that failed leaving none: both come back.
  const std::vector<model::ToolReturnPart> pending = {
      test_support::hitl_pending_return("call_a", "write", {{"control_flow", "approval_required"}}),
      test_support::hitl_pending_return("call_b", "delete", {{"control_flow", "approval_required"}})};
  ASSERT_EQ(persist_failure(runtime, failed_completion(runtime, AgentStreamError::task_failed("x"), {}), pending),
            "ok");
  ASSERT_EQ(runtime.session().context().pending_tool_returns.size(), 2u);
  EXPECT_EQ(runtime.session().context().pending_tool_returns[1].tool_call_id, "call_b");
  const auto commit = f.store->commits().back();
  ASSERT_EQ(commit.approvals.size(), 2u);
  EXPECT_EQ(commit.approvals[0].action_id, "call_a");
  EXPECT_EQ(commit.approvals[1].action_id, "call_b");
  EXPECT_EQ(commit.run.restore_from_run_id, std::nullopt);

  // A stored restore_from_run_id is cleared when none is given.
  auto stored = session::RunRecord::create(core::SessionId(kSession), core::RunId("run_g"), core::ConversationId("conv_f"));
  stored.restore_from_run_id = core::RunId("run_origin");
  ASSERT_TRUE(async::block_on(f.sqlite.append_run(stored)).has_value());
  ASSERT_EQ(persist_failure(runtime, failed_completion(runtime, AgentStreamError::task_failed("x"), {}, "run_g")),
            "ok");
  EXPECT_EQ(f.store->commits().back().run.restore_from_run_id, std::nullopt);
}

// How the one finish ends a live run, for a stream and for a durable run, by what the run did and
// what the store answers.
TEST(DurableStreamCompletion, RoutingOfEveryOutcome) {
  enum class Run { result, model_error, worker_failed, neither };
  struct Case {
    std::string name;
    Run run;
    // The store operation made to fail, if any.
    std::string failing;
    std::string finish;
    std::string complete;
  };
  const auto model_failure =
      runtime::AgentError::model(model::ModelError::response_parsing("bad frame")).display();
  const std::vector<Case> cases = {
      {"result recorded", Run::result, "", "ok", "ok"},
      {"result recording fails", Run::result, "commit_run_evidence", "executor failed: " + kBusy.display(),
       "executor failed: " + kBusy.display()},
      {"agent failure recorded", Run::model_error, "", model_failure, model_failure},
      {"worker failure recorded", Run::worker_failed, "", "agent stream task failed: task failed: broken invariant",
       "executor failed: agent stream task failed: task failed: broken invariant"},
      {"failure recording fails", Run::model_error, "load_checkpoints", kBusy.display(), "executor failed: " + kBusy.display()},
      {"neither result nor error", Run::neither, "", "agent stream task failed: stream completed without result",
       "executor failed: agent stream task failed: stream completed without result"},
  };
  for (const bool finishing : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (finishing ? " (finish_stream)" : " (complete_durable_stream)"));
      DurableFixture f;
      std::vector<ScriptedAttempt> attempts;
      if (c.run == Run::model_error) {
        attempts.push_back(ScriptedAttempt{model::ModelError::response_parsing("bad frame"), {}});
      } else {
        attempts.push_back(ScriptedAttempt::text("fine"));
      }
      auto builder = AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(std::move(attempts)));
      auto runtime = f.runtime(std::move(builder));
      if (!finishing) {
        ASSERT_TRUE(async::block_on(ensure_durable_session(runtime)).has_value());
      }
      auto agent = runtime.session().agent();
      if (c.run == Run::worker_failed)
        agent = std::move(agent).with_stream_observer(std::make_shared<test_support::ThrowingObserver>());
      auto handle = *try_spawn_live_run_with_options(agent, runtime.session().context(),
                                                     runtime::AgentInput::text("go"), kDefaultStreamBufferSize,
                                                     AgentStreamDropPolicy::drop_newest);
      if (!c.failing.empty()) f.store->fail(c.failing, 1, kBusy);
      std::string outcome;
      if (c.run == Run::neither) {
        auto completion = async::block_on(std::move(handle).complete());
        // A completion with neither, holding the state and records a failure's would hold.
        completion.final_state = context::export_full_state(completion.live_result->context);
        completion.records = completion.live_result->stream_result.records;
        completion.live_result.reset();
        completion.error.reset();
        const auto record = finishing ? AgentRuntime::SessionRecord::to_ensure : AgentRuntime::SessionRecord::ensured;
        auto finished = async::block_on(runtime.record_run(
            std::move(completion), runtime.session().pending_hitl_tool_returns(), runtime::AgentInput::text("go"), record));
        if (finished) {
          outcome = "ok";
        } else {
          outcome = finishing ? finished.error().display() : agent_error_from_durability(finished.error()).display();
        }
      } else if (finishing) {
        auto finished = async::block_on(runtime.finish_stream(std::move(handle), runtime::AgentInput::text("go")));
        outcome = finished ? "ok" : finished.error().display();
        if (finished) {
          EXPECT_EQ(finished->result.output, "fine");
          EXPECT_EQ(finished->result.message_history.size(), runtime.session().context().message_history.size());
        }
        if (!finished) {
          const auto kind = finished.error().kind();
          if (c.failing.empty()) EXPECT_EQ(kind, AgentDurabilityError::Kind::Stream);
          else if (c.run == Run::result) EXPECT_EQ(kind, AgentDurabilityError::Kind::Agent);
          else EXPECT_EQ(kind, AgentDurabilityError::Kind::Store);
        }
      } else {
        auto completed =
            async::block_on(testing::complete_durable_stream(runtime, std::move(handle), runtime::AgentInput::text("go")));
        outcome = completed ? "ok" : completed.error().display();
        if (!completed && c.run == Run::model_error && c.failing.empty()) {
          EXPECT_EQ(completed.error().kind(), runtime::AgentError::Kind::model_error);
        }
      }
      EXPECT_EQ(outcome, finishing ? c.finish : c.complete);
      // Every run that reached its recording left one commit attempt; the throwing run failed
      // before it had a run id, which leaves nothing to record.
      const bool recorded = c.failing != "load_checkpoints" && c.run != Run::worker_failed;
      EXPECT_EQ(f.store->commits().size(), recorded ? 1u : 0u);
    }
  }
}

TEST(DurableStreamCompletion, FinishStreamKeepsTheRunInTheSessionWhenTheStoreIsDown) {
  DurableFixture f;
  auto runtime = f.scripted_runtime({ScriptedAttempt::text("kept answer")});
  auto handle = spawn_live_run(runtime.session().agent(), runtime.session().context(), runtime::AgentInput::text("go"));
  f.store->fail("load_session", 1, kBusy);
  auto finished = async::block_on(runtime.finish_stream(std::move(handle), runtime::AgentInput::text("go")));
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().kind(), AgentDurabilityError::Kind::Agent);
  EXPECT_EQ(finished.error().display(), "executor failed: " + kBusy.display());
  const auto& history = runtime.session().context().message_history;
  ASSERT_FALSE(history.empty());
  const auto* response = std::get_if<model::ModelResponse>(&history.back());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->text_output(), "kept answer");
  ASSERT_TRUE(runtime.session().last_run_state().has_value());
  EXPECT_EQ(runtime.session().last_run_state()->status, core::RunLifecycle::completed);
  EXPECT_TRUE(f.store->commits().empty());
  // The run's own checkpoints and its hold aside, the store was asked for the session record only.
  auto operations = f.store->operations();
  std::erase(operations, std::string("commit_checkpoint"));
  std::erase(operations, std::string("hold_unowned_run"));
  EXPECT_EQ(operations, Strings{"load_session"});
}

TEST(DurableStreamCompletion, AnInterruptedRunEndsCancelledOnTheFile) {
  DurableFixture f;
  auto runtime = f.scripted_runtime({ScriptedAttempt::text("never shown")});
  ASSERT_TRUE(async::block_on(ensure_durable_session(runtime)).has_value());
  auto timers = std::make_shared<async::ManualTimerSource>();
  auto gate = std::make_shared<test_support::GateObserver>("run_start");
  auto handle = *try_spawn_live_run_with_options(runtime::Agent(runtime.session().agent()).with_stream_observer(gate),
                                                 runtime.session().context(), runtime::AgentInput::text("go"),
                                                 kDefaultStreamBufferSize, AgentStreamDropPolicy::drop_newest,
                                                 timers);
  ASSERT_TRUE(test_support::eventually([&] { return gate->reached.is_set(); }));
  (void)handle.control_handle().interrupt("user left");
  gate->open.set();
  auto completed =
      async::block_on(testing::complete_durable_stream(runtime, std::move(handle), runtime::AgentInput::text("go")));
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error().kind(), runtime::AgentError::Kind::executor_error);
  const auto run_id = f.store->commits().at(0).run.run_id.str();
  EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.status'), json_extract(record, "
                  "'$.payload.terminal_error.code') FROM run_records WHERE run_id = '" + run_id + "'"),
            "cancelled|agent_cancelled\n");
  EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.event.kind') FROM stream_records WHERE run_id = '" + run_id +
                  "' ORDER BY sequence_no DESC LIMIT 1"),
            "run_cancelled\n");
}

}  // namespace
}  // namespace quorvantis::agent::durable::stream_completion_test
