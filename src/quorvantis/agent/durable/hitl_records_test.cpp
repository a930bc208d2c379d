#include "quorvantis/agent/durable/hitl_records.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/session/session.hpp"

namespace quorvantis::agent::durable {
namespace {

using namespace agent::test_support;
using session::ApprovalStatus;
using session::ExecutionStatus;

const std::string kWriteCall = "qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kDeleteCall = "qv-tool-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kBuildCall = "qv-tool-dddddddddddddddddddddddddddddddd";
const std::string kProbeCall = "qv-tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
const std::string kBuildDeferred = "deferred_run_1_" + kBuildCall;

const base::JsonObject kApprovalRequiredFlow{{"control_flow", "approval_required"}};
const base::JsonObject kCallDeferredFlow{{"control_flow", "call_deferred"}};

base::Timestamp hitl_clock_time(std::int64_t seconds) {
  return *base::parse_rfc3339("2026-07-21T10:15:00Z") + std::chrono::seconds(seconds);
}

// Waiting on the approval of "write" and on the deferred "build"; "delete" asked for nothing.
context::AgentRunState hitl_waiting_state() {
  context::AgentRunState state;
  state.run_id = core::RunId("run_1");
  state.status = core::RunLifecycle::waiting;
  state.pending_approval_tool_returns = {hitl_pending_return(kWriteCall, "write", kApprovalRequiredFlow),
                                         hitl_pending_return(kDeleteCall, "delete")};
  state.deferred_tool_returns = {hitl_pending_return(kBuildCall, "build", kCallDeferredFlow)};
  return state;
}

// A session that has seen the provider's ids of "write" and "build".
AgentSession hitl_waiting_session() {
  AgentSession session(scripted_agent({}));
  session.context().runtime.tool_id_wrapper.id_map.emplace("call_write", kWriteCall);
  session.context().runtime.tool_id_wrapper.id_map.emplace("call_build", kBuildCall);
  session.context().trace_snapshot.trace_id = "trace-1";
  return session;
}

TEST(DurableHitlRecords, PendingRecordsOfAWaitingRun) {
  const auto session = hitl_waiting_session();
  const base::ManualClock clock(hitl_clock_time(0));
  const auto records = pending_hitl_records("s1", session.context(), hitl_waiting_state(), clock);
  ASSERT_EQ(records.approvals.size(), 1u);
  EXPECT_EQ(records.approvals[0].approval_id, "approval_run_1_" + kWriteCall);
  EXPECT_EQ(records.approvals[0].action_id, kWriteCall);
  EXPECT_EQ(records.approvals[0].session_id, "s1");
  EXPECT_EQ(records.approvals[0].trace_context.trace_id, "trace-1");
  ASSERT_EQ(records.deferred_tools.size(), 1u);
  EXPECT_EQ(records.deferred_tools[0].deferred_id, kBuildDeferred);
  EXPECT_EQ(records.deferred_tools[0].run_id, "run_1");

  // A failed run's context: each return is offered to both kinds, under the given run id.
  auto context = session.context();
  context.pending_tool_returns = {hitl_pending_return(kWriteCall, "write", kApprovalRequiredFlow),
                                  hitl_pending_return(kBuildCall, "build", kCallDeferredFlow),
                                  hitl_pending_return(kProbeCall, "probe", {{"control_flow", "other"}})};
  const auto from_context = pending_hitl_records_from_context("s1", context, "run_9", clock);
  ASSERT_EQ(from_context.approvals.size(), 1u);
  EXPECT_EQ(from_context.approvals[0].approval_id, "approval_run_9_" + kWriteCall);
  ASSERT_EQ(from_context.deferred_tools.size(), 1u);
  EXPECT_EQ(from_context.deferred_tools[0].deferred_id, "deferred_run_9_" + kBuildCall);
}

session::ApprovalRecord stored_approval(const std::string& call, ApprovalStatus status) {
  session::ApprovalRecord record;
  record.approval_id = "approval_run_1_" + call;
  record.run_id = "run_1";
  record.action_id = call;
  record.status = status;
  record.created_at = record.updated_at = hitl_clock_time(0);
  return record;
}
session::DeferredToolRecord stored_deferred(const std::string& call, ExecutionStatus status) {
  session::DeferredToolRecord record;
  record.deferred_id = "deferred_run_1_" + call;
  record.run_id = "run_1";
  record.tool_call_id = call;
  record.status = status;
  record.metadata = {{"kept", true}, {"shared", "record"}};
  record.created_at = record.updated_at = hitl_clock_time(0);
  return record;
}

TEST(DurableHitlRecords, ResolvedRecordsTakeTheHostsAnswers) {
  const auto session = hitl_waiting_session();
  const base::ManualClock clock(hitl_clock_time(60));
  session::SessionResumeSnapshot snapshot;
  snapshot.approvals = {stored_approval(kWriteCall, ApprovalStatus::pending),
                        stored_approval(kDeleteCall, ApprovalStatus::denied),
                        stored_approval(kProbeCall, ApprovalStatus::pending)};
  snapshot.deferred_tools = {stored_deferred(kBuildCall, ExecutionStatus::waiting),
                             stored_deferred(kProbeCall, ExecutionStatus::completed),
                             stored_deferred(kDeleteCall, ExecutionStatus::pending)};
  session::DeferredToolResult build_result{kBuildDeferred, ExecutionStatus::failed, "exit 2",
                                           {{"shared", "result"}, {"exit", 2}}};
  const AgentHitlResults results{
      {{kWriteCall, session::ToolApprovalDecision{session::ApproveTool{.decided_by = "ops"}}},
       {"approval_run_1_" + kDeleteCall, approve()}},
      {build_result, deferred_result("deferred_run_1_" + kProbeCall, ExecutionStatus::cancelled)}};

  const auto resolved = resolved_hitl_records(session, hitl_waiting_state(), snapshot, results, clock);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();

  // "probe" has no decision and is dropped; "delete" was denied already and stays as it was.
  ASSERT_EQ(resolved->approvals.size(), 2u);
  const auto& write = resolved->approvals[0];
  EXPECT_EQ(write.action_id, kWriteCall);
  EXPECT_EQ(write.status, ApprovalStatus::approved);
  ASSERT_TRUE(write.decision.has_value());
  EXPECT_EQ(write.decision->decided_by, "ops");
  EXPECT_EQ(write.decision->decided_at, hitl_clock_time(60));
  EXPECT_EQ(write.updated_at, hitl_clock_time(60));
  EXPECT_EQ(resolved->approvals[1], snapshot.approvals[1]);

  // "delete" has no result and is dropped; the completed "probe" stays as it was.
  ASSERT_EQ(resolved->deferred_tools.size(), 2u);
  const auto& build = resolved->deferred_tools[0];
  EXPECT_EQ(build.status, ExecutionStatus::failed);
  EXPECT_EQ(build.response, "exit 2");
  EXPECT_EQ(base::Json(build.metadata), (base::Json{{"exit", 2}, {"kept", true}, {"shared", "result"}}));
  EXPECT_EQ(build.updated_at, hitl_clock_time(60));
  EXPECT_EQ(resolved->deferred_tools[1], snapshot.deferred_tools[1]);
}

// Validation accepts answers keyed by the provider's tool call id, bare or behind the run's
// approval prefix, and deferred ids ending in one; each finds the record it answers.
TEST(DurableHitlRecords, AnswersKeyedByProviderIdsResolveTheirRecords) {
  const auto session = hitl_waiting_session();
  const auto state = hitl_waiting_state();
  const base::ManualClock clock(hitl_clock_time(60));
  session::SessionResumeSnapshot snapshot;
  const auto pending = pending_hitl_records("s1", session.context(), state, clock);
  snapshot.approvals = pending.approvals;
  snapshot.deferred_tools = pending.deferred_tools;

  const struct {
    std::string approval_key;
    std::string deferred_id;
  } cases[] = {
      {kWriteCall, kBuildDeferred},
      {"call_write", "deferred_run_1_call_build"},
      {"approval_run_1_call_write", kBuildDeferred},
      {"approval_run_1_" + kWriteCall, "deferred_run_1_call_build"},
  };
  for (const auto& c : cases) {
    // "delete" yields no record, but validation wants it decided too.
    const AgentHitlResults results{{{c.approval_key, deny()}, {kDeleteCall, deny()}},
                                   {deferred_result(c.deferred_id, ExecutionStatus::completed, "built")}};
    const auto valid = session.validate_hitl_results_for_state(state, results);
    ASSERT_TRUE(valid.has_value()) << c.approval_key << ": " << valid.error().display();
    const auto resolved = resolved_hitl_records(session, state, snapshot, results, clock);
    ASSERT_TRUE(resolved.has_value()) << c.approval_key;
    ASSERT_EQ(resolved->approvals.size(), 1u) << c.approval_key;
    EXPECT_EQ(resolved->approvals[0].status, ApprovalStatus::denied) << c.approval_key;
    ASSERT_EQ(resolved->deferred_tools.size(), 1u) << c.deferred_id;
    EXPECT_EQ(resolved->deferred_tools[0].deferred_id, kBuildDeferred) << c.deferred_id;
    EXPECT_EQ(resolved->deferred_tools[0].status, ExecutionStatus::completed) << c.deferred_id;
  }

  // Two answers for one call.
  const AgentHitlResults twice{{{kWriteCall, deny()}, {"call_write", approve()}}, {}};
  const auto duplicate = resolved_hitl_records(session, state, snapshot, twice, clock);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), AgentHitlError::Kind::duplicate_decision);
}

}  // namespace
}  // namespace quorvantis::agent::durable
