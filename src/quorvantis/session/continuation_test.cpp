#include "quorvantis/session/continuation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/session/session_testing.hpp"

namespace quorvantis::session {
namespace {

using test_support::kRun;
using test_support::kSession;

const core::ConversationId kConversation("c");

// A waiting run whose checkpoint holds one pending approval (call c1) and one deferred return
// (call c2), with matching decided records.
SessionResumeSnapshot waiting_fixture() {
  SessionResumeSnapshot snapshot;
  snapshot.session.session_id = kSession;
  snapshot.run = RunRecord::create(kSession, kRun, kConversation);
  snapshot.run.status = DurableRunStatus::waiting;
  // A stored state always carries its start (a state read without one starts now).
  snapshot.session.state.started_at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  snapshot.state.started_at = snapshot.session.state.started_at;
  snapshot.state.run_id = kRun;
  snapshot.state.metadata["quorvantis.durable_run_id"] = "r";

  context::AgentCheckpoint checkpoint;
  checkpoint.run_id = kRun;
  checkpoint.conversation_id = kConversation;
  checkpoint.state.run_id = kRun;
  checkpoint.state.conversation_id = kConversation;
  checkpoint.state.status = core::RunLifecycle::running;
  model::ModelResponse response;
  response.parts.push_back(model::ToolCallPart{"c1", "rm", model::ToolArguments::parsed({{"path", "x"}})});
  checkpoint.state.latest_response = response;
  model::ToolReturnPart approval;
  approval.tool_call_id = "c1";
  approval.name = "rm";
  approval.metadata = {{"control_flow", "approval_required"},
                       {"approval", {{"why", "delete"}}},
                       {"quorvantis.approval_tool_arguments", {{"path", "x"}}}};
  checkpoint.state.pending_approval_tool_returns.push_back(approval);
  model::ToolReturnPart deferred;
  deferred.tool_call_id = "c2";
  deferred.name = "ask";
  checkpoint.state.deferred_tool_returns.push_back(deferred);
  snapshot.latest_checkpoint = checkpoint;

  ApprovalRecord record;
  record.approval_id = "approval_r_c1";
  record.session_id = "s";
  record.run_id = "r";
  record.action_id = "c1";
  record.action_name = "rm";
  record.request = {{"why", "delete"}};
  record.reviewed_arguments = base::Json{{"path", "x"}};
  record.status = ApprovalStatus::approved;
  record.decision = ApprovalDecision{.status = ApprovalStatus::approved};
  snapshot.approvals.push_back(record);

  DeferredToolRecord answer;
  answer.deferred_id = "deferred_r_c2";
  answer.session_id = "s";
  answer.run_id = "r";
  answer.tool_call_id = "c2";
  answer.tool_name = "ask";
  answer.status = ExecutionStatus::completed;
  snapshot.deferred_tools.push_back(answer);
  return snapshot;
}

TEST(PreparedContinuation, WaitingFixturePassesAndIsMarkedWaiting) {
  auto prepared = PreparedContinuation::waiting_hitl(waiting_fixture());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
  EXPECT_EQ(prepared->kind, PreparedContinuationKind::WaitingHitl);
  EXPECT_EQ(prepared->snapshot.latest_checkpoint->state.status, core::RunLifecycle::waiting);
}

TEST(PreparedContinuation, FirstFailingCheckWins) {
  using Change = std::function<void(SessionResumeSnapshot&)>;
  const std::vector<std::pair<Change, std::string>> cases = {
      {[](auto& s) { s.run.session_id = core::SessionId("other"); },
       "continuation snapshot identity mismatch: session s does not own run r"},
      {[](auto& s) { s.state.metadata["quorvantis.durable_run_id"] = 7; },
       "continuation snapshot identity mismatch: context metadata quorvantis.durable_run_id does not match r"},
      {[](auto& s) { s.state.conversation_id = core::ConversationId("x"); },
       "continuation snapshot identity mismatch: context conversation does not match c"},
      {[](auto& s) { s.latest_checkpoint->state.run_step = 4; },
       "continuation snapshot identity mismatch: checkpoint boundary metadata does not match checkpoint state"},
      {[](auto& s) { s.run.status = DurableRunStatus::completed; }, "run r is not waiting"},
      {[](auto& s) { s.latest_checkpoint.reset(); }, "waiting run r has no resumable checkpoint"},
      {[](auto& s) {
         s.latest_checkpoint->state.pending_approval_tool_returns.clear();
         s.latest_checkpoint->state.deferred_tool_returns.clear();
       },
       "waiting run r has no pending HITL work"},
      {[](auto& s) {
         auto& returns = s.latest_checkpoint->state.pending_approval_tool_returns;
         returns.push_back(returns.front());
       },
       "duplicate durable pending approval decision for c1"},
      {[](auto& s) { s.latest_checkpoint->state.pending_approval_tool_returns[0].name = "mv"; },
       "durable approval decision approval_r_c1 has mismatched checkpoint tool name"},
      {[](auto& s) {
         s.latest_checkpoint->state.pending_approval_tool_returns[0].metadata.erase("quorvantis.approval_tool_arguments");
       },
       "durable approval decision approval_r_c1 has mismatched reviewed tool arguments"},
      {[](auto& s) { s.approvals[0].decision.reset(); }, "missing terminal durable approval decision for c1"},
      {[](auto& s) { s.approvals[0].decision->status = ApprovalStatus::denied; },
       "inconsistent durable approval decision for c1"},
      {[](auto& s) { s.approvals[0].reviewed_arguments = base::Json{{"path", 1.0}}; },
       "durable approval decision approval_r_c1 has mismatched durable reviewed tool arguments"},
      {[](auto& s) { s.approvals.push_back(s.approvals[0]); }, "duplicate durable approval decision for c1"},
      {[](auto& s) { s.approvals[0].action_id = "c9"; }, "unknown durable approval decision for c9"},
      {[](auto& s) { s.deferred_tools[0].status = ExecutionStatus::waiting; },
       "missing terminal durable deferred decision for deferred_r_c2"},
      {[](auto& s) { s.deferred_tools[0].tool_call_id = "c3"; },
       "durable deferred decision deferred_r_c2 references c3; expected c2"},
      {[](auto& s) {
         s.deferred_tools.push_back(s.deferred_tools[0]);
         s.deferred_tools[1].deferred_id = "deferred_r_zz";
       },
       "unknown durable deferred decision for deferred_r_zz"},
      {[](auto& s) { s.deferred_tools[0].run_id = "r2"; },
       "continuation snapshot identity mismatch: deferred record deferred_r_c2 does not belong to the source run"},
  };
  for (const auto& [change, message] : cases) {
    auto snapshot = waiting_fixture();
    change(snapshot);
    auto prepared = PreparedContinuation::waiting_hitl(std::move(snapshot));
    ASSERT_FALSE(prepared.has_value()) << message;
    EXPECT_EQ(prepared.error().display(), message);
  }

  // Accepted variations: an expired approval denied, a failed deferred call.
  auto snapshot = waiting_fixture();
  snapshot.approvals[0].status = ApprovalStatus::expired;
  snapshot.approvals[0].decision->status = ApprovalStatus::denied;
  snapshot.deferred_tools[0].status = ExecutionStatus::failed;
  EXPECT_TRUE(PreparedContinuation::waiting_hitl(std::move(snapshot)).has_value());
}

TEST(PreparedContinuation, OrdinaryIgnoresTheStatusAndSnapshotRoundTrips) {
  SessionResumeSnapshot snapshot;
  snapshot.session.session_id = kSession;
  snapshot.run = RunRecord::create(kSession, kRun, kConversation);
  snapshot.run.status = DurableRunStatus::completed;
  EXPECT_TRUE(PreparedContinuation::ordinary(snapshot).has_value());
  EXPECT_EQ(PreparedContinuation::waiting_hitl(snapshot).error().kind(),
            ContinuationPreparationError::Kind::NotWaiting);

  const auto full = waiting_fixture();
  const auto text = base::to_json_text(full);
  auto back = base::from_json_text<SessionResumeSnapshot>(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(base::to_json_text(*back), text);

  auto missing = base::from_json_text<SessionResumeSnapshot>(R"({"session":{},"run":{}})");
  EXPECT_FALSE(missing.has_value());
}

// The checks the table above leaves out, one change each, from the same fixture.
TEST(PreparedContinuation, EveryRemainingCheck) {
  using Change = std::function<void(SessionResumeSnapshot&)>;
  const std::string id = "continuation snapshot identity mismatch: ";
  const auto state = [](SessionResumeSnapshot& s) -> context::AgentRunState& { return s.latest_checkpoint->state; };
  const std::vector<std::pair<Change, std::string>> cases = {
      {[](auto& s) { s.state.run_id = core::RunId("r2"); }, id + "context run does not match r"},
      {[](auto& s) { s.state.metadata["quorvantis.durable_session_id"] = "other"; },
       id + "context metadata quorvantis.durable_session_id does not match s"},
      {[](auto& s) { s.latest_checkpoint->run_id = core::RunId("r2"); }, id + "checkpoint run does not match r"},
      {[&](auto& s) { state(s).run_id = core::RunId("r2"); }, id + "checkpoint state run does not match r"},
      {[](auto& s) { s.latest_checkpoint->conversation_id = core::ConversationId("x"); },
       id + "checkpoint conversation does not match c"},
      {[&](auto& s) { state(s).conversation_id = core::ConversationId("x"); },
       id + "checkpoint state conversation does not match c"},
      {[](auto& s) { s.latest_checkpoint->resume.node = core::AgentExecutionNode::tool_call; },
       id + "checkpoint boundary metadata does not match checkpoint state"},
      {[&](auto& s) { state(s).pending_approval_tool_returns[0].tool_call_id = "c9"; },
       id + "pending approval approval_r_c9 has no matching checkpoint tool call"},
      // A pending tool call replaces the response's call of the same id.
      {[&](auto& s) { state(s).pending_tool_calls = {model::ToolCallPart{"c1", "mv", {}}}; },
       "durable approval decision approval_r_c1 has mismatched checkpoint tool name"},
      {[&](auto& s) {
         state(s).latest_response->parts.mutate()[0] = model::ToolCallPart{"c1", "rm", model::ToolArguments::parsed({{"n", 1}})};
         state(s).pending_approval_tool_returns[0].metadata["quorvantis.approval_tool_arguments"] = {{"n", 1.0}};
       },
       "durable approval decision approval_r_c1 has mismatched checkpoint tool arguments"},
      {[](auto& s) { s.approvals[0].run_id = "r2"; },
       id + "approval approval_r_c1 does not belong to the source run"},
      {[](auto& s) { s.approvals[0].approval_id = "approval_x"; },
       "durable approval decision c1 has mismatched approval id"},
      {[](auto& s) { s.approvals.clear(); }, "missing terminal durable approval decision for c1"},
      {[](auto& s) { s.approvals[0].action_name = "mv"; },
       "durable approval decision approval_r_c1 has mismatched action name"},
      {[](auto& s) { s.approvals[0].request = base::Json{{"why", "other"}}; },
       "durable approval decision approval_r_c1 has mismatched request"},
      {[](auto& s) { s.approvals[0].reviewed_arguments.reset(); },
       "durable approval decision approval_r_c1 has mismatched durable reviewed tool arguments"},
      {[](auto& s) {
         s.approvals[0].status = ApprovalStatus::pending;
         s.approvals[0].decision->status = ApprovalStatus::pending;
       },
       "missing terminal durable approval decision for c1"},
      {[](auto& s) { s.deferred_tools.push_back(s.deferred_tools[0]); },
       "duplicate durable deferred decision for deferred_r_c2"},
      {[](auto& s) { s.deferred_tools.clear(); }, "missing terminal durable deferred decision for deferred_r_c2"},
      // Only deferred work left: an approval record is then unknown.
      {[&](auto& s) { state(s).pending_approval_tool_returns.clear(); }, "unknown durable approval decision for c1"},
  };
  for (const auto& [change, message] : cases) {
    auto snapshot = waiting_fixture();
    change(snapshot);
    auto prepared = PreparedContinuation::waiting_hitl(std::move(snapshot));
    ASSERT_FALSE(prepared.has_value()) << message;
    EXPECT_EQ(prepared.error().display(), message);
  }

  auto only_deferred = waiting_fixture();
  state(only_deferred).pending_approval_tool_returns.clear();
  only_deferred.approvals.clear();
  EXPECT_TRUE(PreparedContinuation::waiting_hitl(std::move(only_deferred)).has_value());
}

}  // namespace
}  // namespace quorvantis::session
