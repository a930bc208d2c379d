#include "quorvantis/agent/session/hitl_resolution.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/base/monotonic_clock.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;
using session::ExecutionStatus;
using namespace std::chrono_literals;

const std::string kResolveCallA = "qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kResolveCallB = "qv-tool-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kResolveCallC = "qv-tool-cccccccccccccccccccccccccccccccc";
const std::string kResolveCallE = "qv-tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
const std::string kResolveCallD1 = "qv-tool-d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";
const std::string kResolveCallD2 = "qv-tool-d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2d2";
const std::string kResolveCallD3 = "qv-tool-d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3";

std::string deferred_id_of(const std::string& call_id) { return "deferred_run_1_" + call_id; }

// A "write" tool that counts its runs, keeps the approval each run saw and takes 1.5 s on the
// session's pinned clock. Arguments {"fail": true} make it refuse; {"own": true} make it set its
// own "approval_state".
struct CountingWriteTool {
  std::shared_ptr<tools::test_support::FakeTool> tool = tools::test_support::fake_tool("write");
  std::shared_ptr<base::ManualMonotonicClock> clock = std::make_shared<base::ManualMonotonicClock>();
  std::shared_ptr<std::vector<std::optional<tools::ToolApprovalState>>> approvals =
      std::make_shared<std::vector<std::optional<tools::ToolApprovalState>>>();

  CountingWriteTool() {
    tool->handler_ = [clock = clock, approvals = approvals](tools::ToolContext context,
                                                            base::Json arguments) -> asio::awaitable<tools::ToolOutcome> {
      approvals->push_back(context.approval);
      clock->advance(1500ms);
      if (arguments.value("fail", false)) co_return std::unexpected(tools::ToolError::user_error("write", "refused"));
      auto result = tools::ToolResult(base::Json{{"written", true}});
      if (arguments.value("own", false)) result = std::move(result).with_metadata({{"approval_state", "tool_says"}});
      co_return result;
    };
  }

  std::size_t runs() const { return approvals->size(); }

  AgentSession session(runtime::Agent agent = scripted_agent({})) const {
    agent.tools.insert(tool);
    AgentSession session(std::move(agent));
    session.set_hitl_clock(clock);
    return session;
  }
};

// Waiting on approvals of A and B (both "write" calls the state still holds) and on the deferred
// call D1.
context::AgentRunState resolution_waiting_state() {
  context::AgentRunState state;
  state.run_id = core::RunId("run_1");
  state.status = core::RunLifecycle::waiting;
  state.pending_approval_tool_returns = {hitl_pending_return(kResolveCallA, "write"),
                                         hitl_pending_return(kResolveCallB, "write")};
  state.deferred_tool_returns = {hitl_pending_return(kResolveCallD1, "build", {{"control_flow", "call_deferred"}})};
  state.pending_tool_calls = {tools::test_support::call_of(kResolveCallA, "write"),
                              tools::test_support::call_of(kResolveCallB, "write")};
  return state;
}

std::size_t events_of_kind(const AgentSession& session, std::string_view kind) {
  std::size_t count = 0;
  for (const auto& event : session.context().events.events) count += event->kind == kind ? 1 : 0;
  return count;
}

TEST(HitlResolution, RejectedAnswersRunNothing) {
  struct Row {
    std::string_view name;
    std::function<void(context::AgentRunState&)> adjust_state;
    AgentHitlResults results;
    std::string display;
  };
  const auto keep = [](context::AgentRunState&) {};
  const std::vector<session::DeferredToolResult> d1_done{
      deferred_result(deferred_id_of(kResolveCallD1), ExecutionStatus::completed)};
  const std::vector<Row> rows{
      {"not waiting", [](context::AgentRunState& state) { state.status = core::RunLifecycle::completed; },
       AgentHitlResults{{{kResolveCallA, approve()}, {kResolveCallB, approve()}}, d1_done},
       "run run_1 is not waiting on HITL: Completed"},
      {"nothing pending",
       [](context::AgentRunState& state) {
         state.pending_approval_tool_returns.clear();
         state.deferred_tool_returns.clear();
       },
       AgentHitlResults{{{kResolveCallA, approve()}}, {}}, "waiting run has no pending HITL tool calls"},
      {"one call under both keys", keep,
       AgentHitlResults{{{"approval_run_1_" + kResolveCallA, approve()}, {kResolveCallA, approve()}}, d1_done},
       "duplicate HITL decision for id: " + kResolveCallA},
      {"unknown approval before missing decisions", keep, AgentHitlResults{{{"call_z", approve()}}, {}},
       "unknown approval tool call id: call_z"},
      {"only b decided", keep, AgentHitlResults{{{kResolveCallB, approve()}}, d1_done},
       R"(missing HITL decisions for pending approvals: ["qv-tool-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"])"},
      {"approved call gone", [](context::AgentRunState& state) { state.pending_tool_calls.pop_back(); },
       AgentHitlResults{{{kResolveCallA, approve()}, {kResolveCallB, approve()}}, d1_done},
       "missing original tool call for pending approval: " + kResolveCallB},
      {"deferred result still running beside approvals", keep,
       AgentHitlResults{{{kResolveCallA, approve()}, {kResolveCallB, approve()}},
                        {deferred_result(deferred_id_of(kResolveCallD1), ExecutionStatus::running)}},
       "deferred result deferred_run_1_qv-tool-d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1 is not terminal: Running"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CountingWriteTool write;
    auto session = write.session();
    const auto earlier = hitl_pending_return("qv-tool-earlier", "write");
    session.context().pending_tool_returns = {earlier};
    auto state = resolution_waiting_state();
    row.adjust_state(state);

    const auto resolved = async::block_on(session.resolve_hitl_results(state, row.results));
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().display(), row.display);

    const auto injected = async::block_on(session.inject_hitl_results_for_state(state, row.results));
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(injected.error().display(), row.display);
    EXPECT_EQ(write.runs(), 0u);
    EXPECT_EQ(session.context().usage.tool_calls, 0u);
    EXPECT_EQ(session.context().pending_tool_returns, std::vector<model::ToolReturnPart>{earlier});
    ASSERT_EQ(session.context().events.events.size(), 1u);
    EXPECT_EQ(session.context().events.events.front()->kind, "hitl_decision_diagnostic");
  }
}

TEST(HitlResolution, EveryPendingCallGetsOneReturn) {
  const CountingWriteTool write;
  auto session = write.session();
  runtime::AgentRunResult kept;
  kept.state = resolution_waiting_state();
  session.record_result(kept);

  // The state lists approvals and deferred calls out of id order.
  context::AgentRunState state;
  state.run_id = core::RunId("run_1");
  state.status = core::RunLifecycle::waiting;
  state.run_step = 4;
  for (const auto* id : {&kResolveCallC, &kResolveCallA, &kResolveCallE, &kResolveCallB}) {
    state.pending_approval_tool_returns.push_back(hitl_pending_return(*id, "write"));
  }
  for (const auto* id : {&kResolveCallD3, &kResolveCallD1, &kResolveCallD2}) {
    state.deferred_tool_returns.push_back(hitl_pending_return(*id, "build", {{"control_flow", "call_deferred"}}));
  }
  state.pending_tool_calls = {tools::test_support::call_of(kResolveCallA, "write"),
                              tools::test_support::call_of(kResolveCallB, "write", {{"fail", true}}),
                              tools::test_support::call_of(kResolveCallC, "write", {{"own", true}})};

  AgentHitlResults results;
  results.approvals.emplace(kResolveCallA,
                            session::ToolApprovalDecision{session::ApproveTool{
                                "ops", "fine", base::Json{{"n", 2}}, base::JsonObject{{"ticket", 7}}}});
  results.approvals.emplace(kResolveCallB, approve());
  results.approvals.emplace(kResolveCallC, approve());
  results.approvals.emplace(kResolveCallE, deny());
  results = std::move(results).with_deferred_results(
      {deferred_result(deferred_id_of(kResolveCallD3), ExecutionStatus::cancelled),
       deferred_result(deferred_id_of(kResolveCallD2), ExecutionStatus::failed, "boom"),
       deferred_result(deferred_id_of(kResolveCallD1), ExecutionStatus::completed, {{"x", 1}})});

  const auto resolved = async::block_on(session.resolve_hitl_results(state, std::move(results)));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();

  std::vector<std::string> order;
  for (const auto& part : resolved->tool_returns) order.push_back(part.tool_call_id);
  EXPECT_EQ(order, (std::vector<std::string>{kResolveCallC, kResolveCallA, kResolveCallE, kResolveCallB,
                                             kResolveCallD1, kResolveCallD2, kResolveCallD3}));
  EXPECT_EQ(resolved->approved, (std::vector<std::string>{kResolveCallC, kResolveCallA, kResolveCallB}));
  EXPECT_EQ(resolved->denied, std::vector<std::string>{kResolveCallE});
  EXPECT_EQ(resolved->deferred_completed, std::vector<std::string>{deferred_id_of(kResolveCallD1)});
  EXPECT_EQ(resolved->deferred_failed, std::vector<std::string>{deferred_id_of(kResolveCallD2)});
  EXPECT_EQ(resolved->deferred_cancelled, std::vector<std::string>{deferred_id_of(kResolveCallD3)});

  // A's override and the decider and reason reach the tool only through the approval.
  ASSERT_EQ(write.runs(), 3u);
  EXPECT_EQ((*write.approvals)[1],
            tools::ToolApprovalState(tools::ToolApproved{
                base::Json{{"n", 2}}, base::JsonObject{{"decided_by", "ops"}, {"reason", "fine"}, {"ticket", 7}}}));

  const auto& approved_a = resolved->tool_returns[1];
  EXPECT_FALSE(approved_a.is_error);
  EXPECT_EQ(approved_a.content, base::Json({{"written", true}}));
  EXPECT_EQ(approved_a.metadata.at("duration_ms"), 1500);
  EXPECT_EQ(approved_a.metadata.at("duration_seconds"), 1.5);
  EXPECT_EQ(approved_a.metadata.at("hitl_state"), "resolved");
  EXPECT_EQ(approved_a.metadata.at("approval_state"), "approved");
  EXPECT_EQ(resolved->tool_returns[0].metadata.at("approval_state"), "tool_says");
  EXPECT_TRUE(resolved->tool_returns[3].is_error);
  EXPECT_EQ(resolved->tool_returns[3].metadata.at("approval_state"), "approved");
  EXPECT_EQ(resolved->tool_returns[2].content.at("kind"), "approval_denied");

  // Only the two calls that succeeded count; the session's waiting state and returns stay.
  EXPECT_EQ(session.context().usage.tool_calls, 2u);
  EXPECT_TRUE(session.context().pending_tool_returns.empty());
  EXPECT_EQ(session.last_run_state(), kept.state);
  EXPECT_EQ(events_of_kind(session, kHitlResolvedEvent), 0u);
}

TEST(HitlResolution, ToolsetThatCannotBePreparedAnswersTheApprovedCall) {
  const CountingWriteTool write;
  auto agent = scripted_agent({});
  auto broken = std::make_shared<runtime::test_support::LoggedToolset>("broken", runtime::test_support::new_log());
  broken->fail_prepare_ = true;
  agent.toolsets.push_back(broken);
  auto session = write.session(std::move(agent));
  auto state = resolution_waiting_state();
  state.deferred_tool_returns.clear();

  const auto resolved = async::block_on(
      session.resolve_hitl_results(state, AgentHitlResults{{{kResolveCallA, approve()}, {kResolveCallB, deny()}}, {}}));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  EXPECT_EQ(resolved->approved, std::vector<std::string>{kResolveCallA});
  const auto& failed = resolved->tool_returns.front();
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.content.dump().find("capability error: ") != std::string::npos) << failed.content.dump();
  EXPECT_FALSE(failed.metadata.contains("duration_ms") || failed.metadata.contains("duration_seconds"));
  EXPECT_EQ(failed.metadata.at("approval_state"), "approved");
  EXPECT_EQ(failed.metadata.at("hitl_state"), "resolved");
  EXPECT_EQ(write.runs(), 0u);
  EXPECT_EQ(session.context().usage.tool_calls, 0u);
}

AgentHitlResults deny_both_complete_d1() {
  return AgentHitlResults{{{kResolveCallA, deny()}, {kResolveCallB, deny()}},
                          {deferred_result(deferred_id_of(kResolveCallD1), ExecutionStatus::completed)}};
}

void keep_waiting_state(AgentSession& session) {
  runtime::AgentRunResult waiting;
  waiting.state = resolution_waiting_state();
  session.record_result(waiting);
}

TEST(HitlInjection, ResolvedReturnsWaitForTheNextRun) {
  auto session = CountingWriteTool().session();
  keep_waiting_state(session);

  const auto injected = async::block_on(session.inject_hitl_results(deny_both_complete_d1()));
  ASSERT_TRUE(injected.has_value()) << injected.error().display();
  EXPECT_EQ(session.context().pending_tool_returns, injected->tool_returns);
  EXPECT_FALSE(session.last_run_state().has_value());
  ASSERT_EQ(session.context().events.events.size(), 1u);
  const auto& event = session.context().events.events.front();
  EXPECT_EQ(event->kind, "hitl_resolved");
  EXPECT_EQ(event->payload, base::Json::parse(R"({"approved":0,"deferred_cancelled":0,"deferred_completed":1,
      "deferred_failed":0,"denied":2,"run_id":"run_1","tool_returns":3})"));
  EXPECT_TRUE(event->metadata.empty());

  const auto again = async::block_on(session.inject_hitl_results(deny_both_complete_d1()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "no waiting HITL run state is available");
  EXPECT_EQ(session.context().events.events.size(), 1u);

  // A state the caller gives is resolved in place of the kept one, which is forgotten all the same.
  keep_waiting_state(session);
  const auto given = async::block_on(
      session.inject_hitl_results_for_state(resolution_waiting_state(), deny_both_complete_d1()));
  ASSERT_TRUE(given.has_value()) << given.error().display();
  EXPECT_FALSE(session.last_run_state().has_value());
  EXPECT_EQ(session.context().pending_tool_returns.size(), 6u);
}

TEST(HitlInjection, DurableSessionsInjectOnlyAfterPreparation) {
  AgentSession session(scripted_agent({}).with_executor(std::make_shared<DurablePreparationExecutor>()));
  keep_waiting_state(session);
  const auto state = resolution_waiting_state();
  const std::string refusal = "durable HITL effects require prepared continuation validation and a started resume claim";

  EXPECT_EQ(async::block_on(session.inject_hitl_results(deny_both_complete_d1())).error().display(), refusal);
  EXPECT_EQ(async::block_on(session.inject_hitl_results_for_state(state, deny_both_complete_d1())).error().display(),
            refusal);
  EXPECT_EQ(async::block_on(session.resume_after_hitl(deny_both_complete_d1())).error().display(), refusal);
  EXPECT_EQ(async::block_on(session.resume_after_hitl_for_state(state, deny_both_complete_d1())).error().display(),
            refusal);
  EXPECT_TRUE(session.context().events.events.empty());
  EXPECT_TRUE(session.context().pending_tool_returns.empty());

  const auto injected = async::block_on(
      session.inject_hitl_results_for_state_after_durable_preparation(state, deny_both_complete_d1()));
  ASSERT_TRUE(injected.has_value()) << injected.error().display();
  EXPECT_EQ(session.context().pending_tool_returns.size(), 3u);
  EXPECT_EQ(events_of_kind(session, kHitlResolvedEvent), 1u);
  EXPECT_FALSE(session.last_run_state().has_value());

  const auto rejected = async::block_on(session.inject_hitl_results_for_state_after_durable_preparation(
      state, AgentHitlResults{{{"call_z", approve()}}, {}}));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(events_of_kind(session, kHitlDecisionDiagnosticEvent), 1u);
  EXPECT_EQ(session.context().pending_tool_returns.size(), 3u);
}

// A "guarded" tool that asks for approval until it has one, then reports what it was approved with.
std::shared_ptr<tools::test_support::FakeTool> approval_guarded_tool() {
  auto guarded = tools::test_support::fake_tool("guarded");
  guarded->handler_ = [](tools::ToolContext context, base::Json) -> asio::awaitable<tools::ToolOutcome> {
    if (!context.approval) {
      co_return std::unexpected(tools::ToolError::approval_required(base::Json{{"why", "deletes files"}}, "guarded"));
    }
    co_return tools::ToolResult(base::Json{{"approved_with", tools::approval_state_to_json(*context.approval)}});
  };
  return guarded;
}

// The resolved "guarded" return of the model's request, if it holds one.
std::optional<model::ToolReturnPart> guarded_return_in(const model::MessageList& messages) {
  for (const auto& message : messages) {
    const auto* request = std::get_if<model::ModelRequest>(&message);
    if (!request) continue;
    for (const auto& part : request->parts) {
      const auto* tool_return = std::get_if<model::ToolReturnPart>(&part);
      if (tool_return && tool_return->name == "guarded" && !tool_return->is_error) return *tool_return;
    }
  }
  return std::nullopt;
}

TEST(HitlResume, ApprovedCallReachesTheModelsNextRequest) {
  auto agent = scripted_agent({
      ScriptedAttempt::respond(runtime::test_support::calling({tools::test_support::call_of("call_1", "guarded")})),
      ScriptedAttempt::text("finished"),
      ScriptedAttempt::text("again"),
  });
  agent.tools.insert(approval_guarded_tool());
  const auto model = std::static_pointer_cast<const ScriptedStreamModel>(agent.model);
  AgentSession session(std::move(agent));

  // Nothing waits yet, and empty answers have nothing to run.
  EXPECT_EQ(async::block_on(session.resume_after_hitl({})).error().display(), "no waiting HITL run state is available");

  const auto waiting = async::block_on(session.run("delete the files"));
  ASSERT_TRUE(waiting.has_value()) << waiting.error().display();
  ASSERT_EQ(waiting->state.status, core::RunLifecycle::waiting);
  ASSERT_EQ(session.last_run_state(), waiting->state);
  // Empty answers resume only what an injection left, not the waiting state itself.
  EXPECT_EQ(async::block_on(session.resume_after_hitl({})).error().display(), "no waiting HITL run state is available");

  // Approved under the provider's id.
  const auto resumed = async::block_on(session.resume_after_hitl(AgentHitlResults{{{"call_1", approve()}}, {}}));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_EQ(resumed->output, "finished");
  EXPECT_EQ(session.last_run_state(), resumed->state);
  EXPECT_EQ(events_of_kind(session, kHitlResolvedEvent), 1u);
  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto carried = guarded_return_in(requests[1]);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->content, base::Json::parse(R"({"approved_with":{"status":"approved"}})"));
  EXPECT_EQ(carried->metadata.at("hitl_state"), "resolved");
  EXPECT_TRUE(session.context().pending_tool_returns.empty());
}

TEST(HitlResume, EmptyAnswersRunWhatAnInjectionLeft) {
  auto agent = scripted_agent({
      ScriptedAttempt::respond(runtime::test_support::calling({tools::test_support::call_of("call_1", "guarded")})),
      ScriptedAttempt::text("finished"),
  });
  agent.tools.insert(approval_guarded_tool());
  const auto model = std::static_pointer_cast<const ScriptedStreamModel>(agent.model);
  AgentSession session(std::move(agent));
  ASSERT_TRUE(async::block_on(session.run("delete the files")).has_value());

  const auto injected = async::block_on(session.inject_hitl_results(AgentHitlResults{{{"call_1", approve()}}, {}}));
  ASSERT_TRUE(injected.has_value()) << injected.error().display();
  const auto resumed = async::block_on(session.resume_after_hitl({}));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  EXPECT_EQ(resumed->output, "finished");
  EXPECT_EQ(events_of_kind(session, kHitlResolvedEvent), 1u);
  EXPECT_TRUE(guarded_return_in(model->requests().back()).has_value());

  // The run took the returns up: empty answers now have nothing to resume.
  EXPECT_EQ(async::block_on(session.resume_after_hitl({})).error().display(), "no waiting HITL run state is available");
}

}  // namespace
}  // namespace quorvantis::agent
