#include "quorvantis/runtime/tool_calls/tool_phases.hpp"

#include <gtest/gtest.h>

#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using tools::test_support::call_of;
using tools::test_support::fake_tool;

std::shared_ptr<tools::test_support::FakeTool> declared(std::string name, Json declaration) {
  // The keys every declaration must carry.
  if (!declaration.contains("host_capabilities")) declaration["host_capabilities"] = Json::array();
  declaration["shell_environment"] = false;
  auto tool = fake_tool(std::move(name));
  tool->metadata_ = {{"quorvantis_tool_dependencies", std::move(declaration)}};
  return tool;
}

tools::ToolRegistry registry() {
  tools::ToolRegistry registry;
  registry.insert(declared("strict_a", {{"profile", "strict"}}));
  registry.insert(declared("strict_b", {{"profile", "strict"}}));
  registry.insert(declared("filtered", {{"profile", "filtered"}, {"host_capabilities", {"net"}}}));
  registry.insert(declared("with_context", {{"profile", "strict"}, {"context_capabilities", {"quorvantis.context.tasks"}}}));
  auto marked = declared("marked", {{"profile", "strict"}});
  marked->sequential_ = true;
  registry.insert(marked);
  registry.insert(fake_tool("undeclared"));
  return registry;
}

TEST(ToolPhases, SequentialOrParallel) {
  struct Case {
    std::vector<std::string> names;
    bool forced;
    bool sequential;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"strict_a", "strict_b", "filtered"}, false, false},
      {{"strict_a", "strict_a"}, false, true},
      {{"strict_a", "undeclared"}, false, true},
      {{"strict_a", "missing"}, false, true},
      {{"strict_a", "with_context"}, false, true},
      {{"strict_a", "marked"}, false, true},
      {{"strict_a", "strict_b"}, true, true},
  };
  const auto tools = registry();
  for (const auto& c : cases) {
    std::vector<model::ToolCallPart> calls;
    for (const auto& name : c.names) calls.push_back(call_of("id_" + name, name));
    EXPECT_EQ(tool_calls_run_sequentially(c.forced, tools, calls), c.sequential) << ::testing::PrintToString(c.names);
  }
}

TEST(ToolPhases, ToolCallsLimitCountsRegisteredCalls) {
  const auto tools = registry();
  usage::UsageLimits limits;
  limits.tool_calls_limit = 3;
  const std::vector<model::ToolCallPart> three = {call_of("1", "strict_a"), call_of("2", "strict_b"),
                                                  call_of("3", "missing")};
  const auto exceeded = check_tool_calls_limit(limits, tools, three, 2);
  ASSERT_FALSE(exceeded);
  EXPECT_EQ(exceeded.error().display(), "the next tool call(s) would exceed the tool_calls_limit of 3 (tool_calls=4)");
  EXPECT_TRUE(check_tool_calls_limit(limits, tools, {call_of("1", "strict_a"), call_of("3", "missing")}, 2));
  EXPECT_TRUE(check_tool_calls_limit(std::nullopt, tools, three, 100));
  // The sum saturates instead of wrapping round to a small number.
  EXPECT_FALSE(check_tool_calls_limit(limits, tools, three, std::numeric_limits<std::uint64_t>::max()));
}

TEST(ToolPhases, TerminalMoves) {
  context::AgentRunState state;
  context::AgentContext context;
  model::ModelRequest request;
  state.message_history.emplace_back(request);
  const auto point = await_external_phase(state, context);
  EXPECT_EQ(point.node, core::AgentExecutionNode::tool_return);
  EXPECT_EQ(point.reason, "hitl_control_flow");
  EXPECT_EQ(state.status, core::RunLifecycle::waiting);
  EXPECT_EQ(context.message_history, state.message_history);

  state.structured_output = Json{{"old", true}};
  EXPECT_EQ(finalize_phase(state, "done", std::nullopt), "done");
  EXPECT_EQ(state.output, "done");
  EXPECT_EQ(state.structured_output, std::nullopt);
  EXPECT_EQ(state.status, core::RunLifecycle::completed);
}

}  // namespace
}  // namespace quorvantis::runtime
