#include "quorvantis/agent/handles/run_result_projection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::agent {
namespace {

model::ToolReturnPart pending(std::string call_id, std::string name) {
  model::ToolReturnPart part;
  part.tool_call_id = std::move(call_id);
  part.name = std::move(name);
  part.content = "waiting";
  return part;
}

runtime::AgentRunResult result_with(core::RunLifecycle status, std::vector<model::ToolReturnPart> approvals,
                                    std::vector<model::ToolReturnPart> deferred) {
  runtime::AgentRunResult result;
  result.state.run_id = core::RunId(std::string("run-7"));
  result.state.status = status;
  result.state.pending_approval_tool_returns = std::move(approvals);
  result.state.deferred_tool_returns = std::move(deferred);
  return result;
}

TEST(RunResultProjection, StatusAndWaitingFollowTheStateAndWhatIsPending) {
  using core::RunLifecycle;
  struct Row {
    RunLifecycle status;
    bool approval;
    bool deferred;
    std::string_view name;
    bool needs_approval;
    bool is_waiting;
  };
  const std::vector<Row> rows = {
      {RunLifecycle::completed, false, false, "completed", false, false},
      {RunLifecycle::waiting, false, false, "waiting", false, true},
      {RunLifecycle::completed, true, false, "completed", true, true},
      {RunLifecycle::running, false, true, "running", true, true},
      {RunLifecycle::starting, false, false, "starting", false, false},
      {RunLifecycle::failed, false, false, "failed", false, false},
      {RunLifecycle::cancelled, false, false, "cancelled", false, false},
  };
  for (const Row& row : rows) {
    std::vector<model::ToolReturnPart> approvals;
    std::vector<model::ToolReturnPart> deferred;
    if (row.approval) approvals.push_back(pending("call_a", "delete"));
    if (row.deferred) deferred.push_back(pending("call_d", "ask"));
    auto shown = RunResultProjection::of(result_with(row.status, approvals, deferred));
    EXPECT_EQ(shown.status, row.name);
    EXPECT_EQ(shown.needs_approval, row.needs_approval) << row.name;
    EXPECT_EQ(shown.is_waiting, row.is_waiting) << row.name;
  }
}

TEST(RunResultProjection, PendingListsCarryTheResumeIdsAndTheToolName) {
  auto shown = RunResultProjection::of(result_with(core::RunLifecycle::waiting,
                                                   {pending("call_a", "delete"), pending("call_b", "move")},
                                                   {pending("call_d", "ask")}));
  ASSERT_EQ(shown.pending_approvals.size(), 2u);
  EXPECT_EQ(shown.pending_approvals[0]["approval_id"], "approval_run-7_call_a");
  EXPECT_EQ(shown.pending_approvals[0]["tool_name"], "delete");
  EXPECT_EQ(shown.pending_approvals[0]["name"], "delete");
  EXPECT_EQ(shown.pending_approvals[1]["approval_id"], "approval_run-7_call_b");
  EXPECT_FALSE(shown.pending_approvals[0].contains("deferred_id"));
  ASSERT_EQ(shown.pending_deferred.size(), 1u);
  EXPECT_EQ(shown.pending_deferred[0]["deferred_id"], "deferred_run-7_call_d");
  EXPECT_EQ(shown.pending_deferred[0]["tool_call_id"], "call_d");
  EXPECT_EQ(shown.pending_deferred[0]["tool_name"], "ask");
  EXPECT_TRUE(RunResultProjection::of(result_with(core::RunLifecycle::completed, {}, {})).pending_approvals.is_array());
}

TEST(RunResultProjection, AToolNameTheReturnCarriesIsKept) {
  auto part = pending("call_a", "delete");
  part.content = "x";
  base::Json shown = pending_tool_return_projection(part, "approval_id", "approval_r_call_a");
  EXPECT_EQ(shown["approval_id"], "approval_r_call_a");
  EXPECT_EQ(shown["tool_name"], "delete");
  EXPECT_EQ(shown["content"], "x");
}

TEST(WrittenRunResult, CarriesTheResultAndItsProjectionAndWritesTheStateWhenAsked) {
  auto result = result_with(core::RunLifecycle::completed, {pending("call_a", "delete")}, {});
  result.output = "done";
  result.structured_output = base::Json{{"answer", 42}};
  result.message_history.push_back(model::ModelRequest{});
  result.message_history.push_back(model::ModelResponse::text("done"));
  for (const bool live : {false, true}) {
    AgentLiveStreamResult outcome;
    outcome.stream_result.result = result;
    auto data = live ? run_result_data(outcome) : run_result_data(result);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ((*data)->output, "done");
    EXPECT_EQ((*data)->structured_output, (base::Json{{"answer", 42}}));
    const auto messages = base::to_json((*data)->message_history);
    EXPECT_EQ(messages, base::to_json(result.message_history));
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ((*data)->shown.status, "completed");
    EXPECT_EQ((*data)->shown.pending_approvals[0]["approval_id"], "approval_run-7_call_a");
    auto raw_state = (*data)->raw_state();
    ASSERT_TRUE(raw_state.has_value());
    EXPECT_EQ(*raw_state, base::to_json(result.state));
  }
}

TEST(WrittenStream, RecordsKeepTheirOrderKindAndRawFormAndTheEndIsNull) {
  AgentStreamResult collected;
  collected.result = result_with(core::RunLifecycle::waiting, {}, {});
  stream::AgentStreamRecord first;
  first.sequence = 1;
  first.event = stream::RunStartEvent{"run-7", "conv-1"};
  stream::AgentStreamRecord second;
  second.sequence = 2;
  second.event = stream::ModelRequestEvent{3};
  collected.records = {first, second};

  auto data = stream_run_result_data(collected);
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->events.size(), 2u);
  EXPECT_EQ(data->events[0]->kind, "run_start");
  EXPECT_EQ(data->events[0]->raw, first.to_raw_json());
  EXPECT_EQ(data->events[1]->kind, "model_request");
  EXPECT_EQ(data->events[1]->raw["sequence"], 2);
  EXPECT_EQ(data->result->shown.status, "waiting");
  EXPECT_TRUE(data->result->shown.is_waiting);

  auto end = stream_event_data(std::optional<stream::AgentStreamRecord>());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, nullptr);
  auto one = stream_event_data(std::optional<stream::AgentStreamRecord>(second));
  ASSERT_TRUE(one.has_value() && *one);
  EXPECT_EQ((*one)->kind, "model_request");
}

}  // namespace
}  // namespace quorvantis::agent
