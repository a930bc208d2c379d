#include "quorvantis/agent/session/hitl.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/bundles/task_tools.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;
using Kind = AgentHitlError::Kind;
using session::ExecutionStatus;

const std::string kCallA = "qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kCallB = "qv-tool-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kCallD = "qv-tool-dddddddddddddddddddddddddddddddd";
const std::string kCallE = "qv-tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
const std::string kDeferredD = "deferred_run_1_" + kCallD;

// Waiting on approvals of A (whose call the state still has) and B (whose call is gone), and on
// the deferred call D; E is a deferred return without the mark.
context::AgentRunState waiting_hitl_state() {
  context::AgentRunState state;
  state.run_id = core::RunId("run_1");
  state.status = core::RunLifecycle::waiting;
  state.pending_approval_tool_returns = {hitl_pending_return(kCallA, "write"), hitl_pending_return(kCallB, "delete")};
  state.deferred_tool_returns = {hitl_pending_return(kCallD, "build", {{"control_flow", "call_deferred"}}),
                                 hitl_pending_return(kCallE, "probe", {{"control_flow", "other"}})};
  state.pending_tool_calls = {model::ToolCallPart{.id = kCallA, .name = "write", .arguments = {}}};
  return state;
}

struct HitlValidationRow {
  std::string_view name;
  std::function<void(context::AgentRunState&)> adjust_state;
  AgentHitlResults results;
  // Unset when the answers fit.
  std::optional<Kind> kind;
  std::string_view display;
  std::string_view diagnostic;
  std::string_view python_code;
};

TEST(HitlValidation, FirstFailingCheckDecides) {
  AgentSession session(scripted_agent({}));
  session.context().runtime.tool_id_wrapper.id_map.emplace("call_a", kCallA);
  session.context().runtime.tool_id_wrapper.id_map.emplace("call_d", kCallD);
  const auto keep = [](context::AgentRunState&) {};
  const std::vector<session::DeferredToolResult> d_completed{deferred_result(kDeferredD, ExecutionStatus::completed)};

  const std::vector<HitlValidationRow> rows{
      {"completed state", [](context::AgentRunState& state) { state.status = core::RunLifecycle::completed; }, {},
       Kind::not_waiting, "run run_1 is not waiting on HITL: Completed",
       R"({"error_kind":"not_waiting","message":"run run_1 is not waiting on HITL: Completed",
           "referenced_run_id":"run_1","run_id":"run_1","status":"Completed"})",
       "stale_interaction"},
      {"nothing pending",
       [](context::AgentRunState& state) {
         state.pending_approval_tool_returns.clear();
         state.deferred_tool_returns.clear();
       },
       AgentHitlResults{{{kCallA, approve()}}, {}}, Kind::no_pending_hitl, "waiting run has no pending HITL tool calls",
       R"({"error_kind":"no_pending_hitl","message":"waiting run has no pending HITL tool calls","run_id":"run_1"})",
       "no_pending_hitl"},
      {"one call decided twice", keep, AgentHitlResults{{{kCallA, approve()}, {"approval_run_1_" + kCallA, deny()}}, {}},
       Kind::duplicate_decision, "duplicate HITL decision for id: qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       R"({"decision_id":"qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","error_kind":"duplicate_decision",
           "message":"duplicate HITL decision for id: qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","run_id":"run_1"})",
       "duplicate_interaction"},
      // The provider id stands for A; B's denial passes although its call is gone.
      {"answers that fit", keep,
       AgentHitlResults{{{"approval_run_1_call_a", approve()}, {kCallB, deny()}}, d_completed}, std::nullopt, "", "",
       ""},
      {"deferred id with the provider id", keep,
       AgentHitlResults{{{"call_a", approve()}, {kCallB, deny()}},
                        {deferred_result("deferred_run_1_call_d", ExecutionStatus::failed)}},
       std::nullopt, "", "", ""},
      {"unknown approval before missing decisions", keep, AgentHitlResults{{{"call_z", approve()}}, {}},
       Kind::unknown_approval, "unknown approval tool call id: call_z",
       R"({"approval_id":"call_z","error_kind":"unknown_approval","message":"unknown approval tool call id: call_z",
           "run_id":"run_1"})",
       "incompatible_interaction"},
      {"only the second approval decided", keep, AgentHitlResults{{{kCallB, deny()}}, d_completed},
       Kind::missing_decisions,
       R"(missing HITL decisions for pending approvals: ["qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])",
       R"({"decision_kind":"approvals","error_kind":"missing_decisions","ids":["qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],
           "message":"missing HITL decisions for pending approvals: [\"qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"]",
           "run_id":"run_1"})",
       "missing_interaction"},
      {"no deferred result", keep, AgentHitlResults{{{kCallA, deny()}, {kCallB, deny()}}, {}}, Kind::missing_decisions,
       R"(missing HITL decisions for pending deferred_tools: ["deferred_run_1_qv-tool-dddddddddddddddddddddddddddddddd"])",
       R"({"decision_kind":"deferred_tools","error_kind":"missing_decisions",
           "ids":["deferred_run_1_qv-tool-dddddddddddddddddddddddddddddddd"],
           "message":"missing HITL decisions for pending deferred_tools: [\"deferred_run_1_qv-tool-dddddddddddddddddddddddddddddddd\"]",
           "run_id":"run_1"})",
       "missing_interaction"},
      {"approval whose call is gone", keep, AgentHitlResults{{{kCallA, approve()}, {kCallB, approve()}}, d_completed},
       Kind::missing_tool_call,
       "missing original tool call for pending approval: qv-tool-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
       R"({"error_kind":"missing_tool_call",
           "message":"missing original tool call for pending approval: qv-tool-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
           "run_id":"run_1","tool_call_id":"qv-tool-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})",
       "missing_tool_call"},
      {"deferred result still running", keep,
       AgentHitlResults{{{kCallA, deny()}, {kCallB, deny()}}, {deferred_result(kDeferredD, ExecutionStatus::running)}},
       Kind::deferred_result_not_terminal,
       "deferred result deferred_run_1_qv-tool-dddddddddddddddddddddddddddddddd is not terminal: Running",
       R"({"deferred_id":"deferred_run_1_qv-tool-dddddddddddddddddddddddddddddddd",
           "error_kind":"deferred_result_not_terminal",
           "message":"deferred result deferred_run_1_qv-tool-dddddddddddddddddddddddddddddddd is not terminal: Running",
           "run_id":"run_1","status":"Running"})",
       "deferred_result_not_terminal"},
      {"deferred return without the mark", keep,
       AgentHitlResults{{}, {deferred_result("deferred_run_1_" + kCallE, ExecutionStatus::completed)}},
       Kind::unknown_deferred, "unknown deferred request id: deferred_run_1_qv-tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
       R"({"deferred_id":"deferred_run_1_qv-tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","error_kind":"unknown_deferred",
           "message":"unknown deferred request id: deferred_run_1_qv-tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
           "run_id":"run_1"})",
       "incompatible_interaction"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto state = waiting_hitl_state();
    row.adjust_state(state);
    const auto state_before = state;
    const auto checked = session.validate_hitl_results_for_state(state, row.results);
    EXPECT_EQ(state, state_before);
    if (!row.kind) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    const auto& error = checked.error();
    EXPECT_EQ(error.kind(), *row.kind);
    EXPECT_EQ(error.display(), row.display);
    EXPECT_EQ(error.python_code(), row.python_code);

    const auto events_before = session.context().events.events.size();
    session.publish_hitl_decision_diagnostic(state, error);
    ASSERT_EQ(session.context().events.events.size(), events_before + 1);
    const auto& event = session.context().events.events.back();
    EXPECT_EQ(event->kind, "hitl_decision_diagnostic");
    EXPECT_EQ(event->payload, base::Json::parse(row.diagnostic));
    EXPECT_TRUE(event->metadata.empty());
  }
}

TEST(HitlValidation, VariantsRaisedElsewhere) {
  struct Row {
    AgentHitlError error;
    std::string_view display;
    std::string_view diagnostic;
    std::string_view python_code;
  };
  const std::vector<Row> rows{
      {AgentHitlError::no_waiting_run(), "no waiting HITL run state is available",
       R"({"error_kind":"no_waiting_run","message":"no waiting HITL run state is available","run_id":"run_9"})",
       "no_waiting_run"},
      {AgentHitlError::durable_preparation_required(),
       "durable HITL effects require prepared continuation validation and a started resume claim",
       R"({"error_kind":"durable_preparation_required",
           "message":"durable HITL effects require prepared continuation validation and a started resume claim",
           "run_id":"run_9"})",
       "durable_preparation_required"},
      {AgentHitlError::agent_failed(runtime::AgentError::capability("hook broke")), "capability error: hook broke",
       R"({"agent_error":"capability error: hook broke","error_kind":"agent_error",
           "message":"capability error: hook broke","run_id":"run_9"})",
       ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.diagnostic_payload("run_9"), base::Json::parse(row.diagnostic)) << row.display;
    EXPECT_EQ(row.error.python_code(), row.python_code);
  }
  ASSERT_NE(rows[2].error.agent_error(), nullptr);
  EXPECT_EQ(rows[2].error.agent_error()->kind(), runtime::AgentError::Kind::capability_error);
}

TEST(HitlValidation, MissingDecisionIdsAreQuoted) {
  const auto error = AgentHitlError::missing_decisions("approvals", {"a\"b\\c", "d"});
  EXPECT_EQ(error.display(), R"(missing HITL decisions for pending approvals: ["a\"b\\c", "d"])");
}

TEST(HitlReturns, DenialsAndDeferredResults) {
  const auto pending = hitl_pending_return(kCallA, "write", {{"control_flow", "approval_required"}});
  const auto golden = [](const model::ToolReturnPart& part) { return base::to_json(part); };

  EXPECT_EQ(golden(denied_tool_return(pending, std::nullopt, std::nullopt, {})), base::Json::parse(R"({
    "tool_call_id":"qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"write",
    "content":{"kind":"approval_denied","message":"User denied the tool call.",
               "tool_call_id":"qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tool_name":"write"},
    "is_error":true,"metadata":{"approval_state":"denied","hitl_state":"resolved"}})"));
  EXPECT_EQ(golden(denied_tool_return(pending, "ops", "Too risky.", {{"ticket", 7}})), base::Json::parse(R"({
    "tool_call_id":"qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"write",
    "content":{"kind":"approval_denied","message":"Too risky.",
               "tool_call_id":"qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","tool_name":"write"},
    "is_error":true,
    "metadata":{"approval_metadata":{"ticket":7},"approval_state":"denied","decided_by":"ops","hitl_state":"resolved"}})"));

  auto completed = deferred_result(kDeferredD, ExecutionStatus::completed, {{"x", 1}});
  completed.metadata = {{"own", 1}, {"hitl_state", "pending"}};
  const auto deferred_pending = hitl_pending_return(kCallD, "build", {{"control_flow", "call_deferred"}});
  const auto completed_return = deferred_result_tool_return(deferred_pending, completed);
  ASSERT_TRUE(completed_return.has_value());
  EXPECT_EQ(golden(*completed_return), base::Json::parse(R"({
    "tool_call_id":"qv-tool-dddddddddddddddddddddddddddddddd","name":"build","content":{"x":1},"is_error":false,
    "metadata":{"deferred_id":"deferred_run_1_qv-tool-dddddddddddddddddddddddddddddddd",
                "deferred_status":"completed","hitl_state":"resolved","own":1}})"));

  const auto failed_return =
      deferred_result_tool_return(deferred_pending, deferred_result(kDeferredD, ExecutionStatus::failed, "boom"));
  ASSERT_TRUE(failed_return.has_value());
  EXPECT_EQ(golden(*failed_return), base::Json::parse(R"({
    "tool_call_id":"qv-tool-dddddddddddddddddddddddddddddddd","name":"build",
    "content":{"kind":"deferred_failed","response":"boom","status":"failed"},"is_error":true,
    "metadata":{"deferred_id":"deferred_run_1_qv-tool-dddddddddddddddddddddddddddddddd",
                "deferred_status":"failed","hitl_state":"resolved"}})"));

  const auto cancelled_return =
      deferred_result_tool_return(deferred_pending, deferred_result(kDeferredD, ExecutionStatus::cancelled));
  ASSERT_TRUE(cancelled_return.has_value());
  EXPECT_EQ(cancelled_return->content, base::Json::parse(R"({"kind":"deferred_cancelled","response":null,"status":"cancelled"})"));
  EXPECT_TRUE(cancelled_return->is_error);
  EXPECT_FALSE(cancelled_return->app_value || cancelled_return->user_content);
  EXPECT_TRUE(cancelled_return->private_metadata.empty());
}

TEST(HitlReturns, PendingReturnsPreferTheContextsResolvedOnes) {
  AgentSession session(scripted_agent({}));
  EXPECT_TRUE(session.pending_hitl_tool_returns().empty());

  runtime::AgentRunResult result;
  result.state = waiting_hitl_state();
  session.record_result(result);
  const auto last_run = session.pending_hitl_tool_returns();
  ASSERT_EQ(last_run.size(), 4u);
  EXPECT_EQ(last_run[0].tool_call_id, kCallA);
  EXPECT_EQ(last_run[2].tool_call_id, kCallD);

  const auto resolved = denied_tool_return(last_run[0], std::nullopt, std::nullopt, {});
  session.context().pending_tool_returns = {resolved};
  EXPECT_EQ(session.pending_hitl_tool_returns(), std::vector<model::ToolReturnPart>{resolved});
}

TEST(HitlReturns, DependencyAssemblyMatchesTheRunLoops) {
  AgentSession session(scripted_agent({}));
  tools::ToolRegistry registry;
  for (const auto& tool : bundles::task_tools()->get_tools()) registry.insert(tool);

  const auto assembly = session.tool_dependency_assembly(registry, "task_update");
  const auto& tool = *registry.get("task_update");
  const auto run_loop_assembly = tools::assemble_tool_dependencies(session.context(), tool);
  EXPECT_EQ(assembly.context_capability_names, std::set<std::string>{"quorvantis.context.tasks"});
  EXPECT_EQ(assembly.context_capability_names, run_loop_assembly.context_capability_names);
  EXPECT_NE(assembly.store.get<context::TaskContextHandle>(), nullptr);
  EXPECT_NE(run_loop_assembly.store.get<context::TaskContextHandle>(), nullptr);
  EXPECT_EQ(assembly.store.contains("quorvantis.environment"), run_loop_assembly.store.contains("quorvantis.environment"));
}

}  // namespace
}  // namespace quorvantis::agent
