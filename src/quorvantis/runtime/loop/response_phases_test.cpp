#include "quorvantis/runtime/loop/response_phases.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/request/steering.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using tools::test_support::call_of;
using tools::test_support::fake_tool;
using Decision = ToolPhaseDecision;

// An output function that answers as scripted and counts its calls.
class ScriptedOutputFunction final : public OutputFunction {
 public:
  ScriptedOutputFunction(std::string name, OutputResult<OutputValue> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  OutputFunctionDefinition definition() const override { return {name_, std::nullopt, Json::object()}; }
  boost::asio::awaitable<OutputResult<OutputValue>> call(OutputFunctionContext, Json) const override {
    ++*calls;
    co_return answer_;
  }
  std::shared_ptr<int> calls = std::make_shared<int>(0);

 private:
  std::string name_;
  OutputResult<OutputValue> answer_;
};

tools::ToolRegistry search_registry() {
  tools::ToolRegistry registry;
  registry.insert(fake_tool("search"));
  return registry;
}

AgentResult<Decision> decide(const Agent& agent, AgentRunState& state, AgentContext& context,
                             std::vector<model::ToolCallPart> calls, std::uint64_t retries_used = 0) {
  const auto registry = search_registry();
  return async::block_on(prepare_tools_phase(agent, agent.resolve_order(), state, context, calls, registry, retries_used));
}

TEST(ToolPhaseDecision, OutputFunctionsDecideTheStep) {
  auto first = std::make_shared<ScriptedOutputFunction>("finish", OutputValue::json(Json{{"ok", true}}));
  auto second = std::make_shared<ScriptedOutputFunction>("other_finish", OutputValue::text("unused"));
  Agent agent = Agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok"))).with_output_function(first).with_output_function(second);
  AgentRunState state;
  AgentContext context;

  // Only the first output call in response order runs; the search call is not executed.
  auto decision = decide(agent, state, context,
                         {call_of("1", "search"), call_of("2", "finish"), call_of("3", "other_finish")});
  ASSERT_TRUE(decision);
  const auto* final = std::get_if<Decision::Final>(&decision->value);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->output, (FinalOutput{"{\"ok\":true}", Json{{"ok", true}}}));
  EXPECT_EQ(*first->calls, 1);
  EXPECT_EQ(*second->calls, 0);
  EXPECT_TRUE(state.pending_tool_calls.empty());

  // With tool calls after the final output, the other calls run first and the output waits.
  agent.tool_calls_after_final_output = true;
  decision = decide(agent, state, context, {call_of("1", "search"), call_of("2", "finish")});
  ASSERT_TRUE(decision);
  const auto* calls = std::get_if<Decision::ToolCalls>(&decision->value);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->calls.size(), 1u);
  EXPECT_EQ(calls->calls[0].name, "search");
  EXPECT_TRUE(calls->held_output.has_value());
  EXPECT_EQ(state.pending_tool_calls.size(), 1u);

  // A pending steering message turns the finish into a guard turn.
  agent.tool_calls_after_final_output = false;
  context.subscribe_messages();
  auto steering = context::BusMessage::text("change course", "user");
  steering.metadata["quorvantis.topic"] = "steering";
  context.message_bus.send(steering);
  decision = decide(agent, state, context, {call_of("2", "finish")});
  ASSERT_TRUE(decision);
  const auto* guard = std::get_if<Decision::SteeringGuard>(&decision->value);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->message, kSteeringGuardMessage);
}

TEST(ToolPhaseDecision, OutputRetriesThenTheLimit) {
  auto asking = std::make_shared<ScriptedOutputFunction>(
      "finish", std::unexpected(OutputValidationError::schema_violation("/n: wrong")));
  Agent agent = Agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok"))).with_output_function(asking);
  AgentRunState state;
  AgentContext context;
  auto decision = decide(agent, state, context, {call_of("1", "finish")}, 0);
  ASSERT_TRUE(decision);
  const auto* retry = std::get_if<Decision::OutputRetry>(&decision->value);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->message, "/n: wrong");
  EXPECT_EQ(retry->retries, 1u);

  decision = decide(agent, state, context, {call_of("1", "finish")}, 1);
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().kind(), AgentError::Kind::output_retry_limit_exceeded);
  EXPECT_EQ(decision.error().count(), 1u);

  auto failing = std::make_shared<ScriptedOutputFunction>("finish", std::unexpected(OutputValidationError::failed("no")));
  Agent strict = Agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok"))).with_output_function(failing);
  decision = decide(strict, state, context, {call_of("1", "finish")});
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().kind(), AgentError::Kind::capability_error);
}

TEST(ToolPhaseDecision, ToolCallsNeedToolsAndFitTheLimit) {
  Agent agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok")));
  AgentRunState state;
  AgentContext context;
  const tools::ToolRegistry empty;
  std::vector<model::ToolCallPart> calls = {call_of("1", "search")};
  auto decision = async::block_on(prepare_tools_phase(agent, agent.resolve_order(), state, context, calls, empty, 0));
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().kind(), AgentError::Kind::tool_calls_require_tools);

  usage::UsageLimits limits;
  limits.tool_calls_limit = 3;
  agent.usage_limits = limits;
  state.usage.tool_calls = 2;
  decision = decide(agent, state, context, {call_of("1", "search"), call_of("2", "search"), call_of("3", "missing")});
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().kind(), AgentError::Kind::usage_limit_exceeded);
  decision = decide(agent, state, context, {call_of("1", "search"), call_of("3", "missing")});
  ASSERT_TRUE(decision);
  EXPECT_TRUE(std::holds_alternative<Decision::ToolCalls>(decision->value));
}

TEST(ToolPhases, AfterTheTools) {
  AgentRunState state;
  AgentContext context;
  const core::RunId run;
  const core::ConversationId conversation;
  model::ToolReturnPart ordinary{"1", "search", Json("found"), false, {}, std::nullopt, std::nullopt, {}};
  model::ToolReturnPart approval = ordinary;
  approval.tool_call_id = "2";
  approval.metadata["control_flow"] = "approval_required";

  // Waiting: only the ordinary return lands in the history.
  state.pending_tool_returns = {ordinary, approval};
  state.pending_approval_tool_returns = {approval};
  auto outcome = execute_tools_phase(state, context, FinalOutput{"x", std::nullopt}, run, conversation);
  EXPECT_TRUE(std::holds_alternative<ExecuteToolsOutcome::Wait>(outcome.value));
  ASSERT_EQ(state.message_history.size(), 1u);
  const auto& waiting = std::get<model::ModelRequest>(state.message_history[0]);
  ASSERT_EQ(waiting.parts.size(), 1u);
  EXPECT_EQ(std::get<model::ToolReturnPart>(waiting.parts[0]).tool_call_id, "1");
  EXPECT_EQ(waiting.metadata.at(std::string(kWaitingToolReturnsKey)), true);
  EXPECT_TRUE(state.pending_tool_returns.empty());

  // No held-back output: continue, the returns stay pending.
  state = AgentRunState{};
  state.pending_tool_returns = {ordinary};
  outcome = execute_tools_phase(state, context, std::nullopt, run, conversation);
  EXPECT_EQ(std::get<ExecuteToolsOutcome::Continue>(outcome.value).guard_message, "");
  EXPECT_EQ(state.pending_tool_returns.size(), 1u);

  // A held-back output finishes after the returns are written.
  outcome = execute_tools_phase(state, context, FinalOutput{"done", Json(1)}, run, conversation);
  EXPECT_EQ(std::get<ExecuteToolsOutcome::Finish>(outcome.value).output, (FinalOutput{"done", Json(1)}));
  EXPECT_EQ(std::get<model::ModelRequest>(state.message_history.back()).metadata.at(std::string(kFinalOutputToolReturnsKey)),
            true);
}

}  // namespace
}  // namespace quorvantis::runtime
