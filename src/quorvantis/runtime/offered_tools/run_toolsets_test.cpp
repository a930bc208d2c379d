#include "quorvantis/runtime/offered_tools/run_toolsets.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using namespace std::chrono_literals;

using test_support::LoggedToolset;

Agent profiled_agent() {
  return Agent(std::make_shared<test_support::ProfiledModel>("p", model::ProtocolFamily::open_ai_chat_completions));
}

TEST(RunToolsets, PreparesInOrderAndClosesInReverse) {
  auto log = test_support::new_log();
  auto a = std::make_shared<LoggedToolset>("A", log);
  auto managing = tools::test_support::fake_tool("compact");
  managing->metadata_ = {{"quorvantis_context_management", true}};
  a->tools_ = {tools::test_support::fake_tool("from_a"), managing, tools::test_support::fake_tool("removed")};
  auto b = std::make_shared<LoggedToolset>("B", log);
  b->policy_.exit_after_run = false;
  auto agent = profiled_agent();
  agent.tools.insert(tools::test_support::fake_tool("own"));
  agent.toolsets = {a, b};
  agent.removed_tool_names = {"removed", "never_there"};

  context::AgentContext context;
  auto registry = async::block_on(prepare_run_tools(agent, context, true));
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->names(), (std::vector<std::string>{"compact", "from_a", "own"}));
  EXPECT_EQ(agent.tools.names(), std::vector<std::string>{"own"});
  EXPECT_EQ(context.runtime.context_management_tools, std::vector<std::string>{"compact"});

  // A refresh where the managing tool is gone drops it from the context's list.
  a->tools_ = {tools::test_support::fake_tool("from_a")};
  ASSERT_TRUE(async::block_on(prepare_run_tools(agent, context, false)));
  EXPECT_TRUE(context.runtime.context_management_tools.empty());

  log->clear();
  async::block_on(close_run_toolsets(agent, context));
  EXPECT_EQ(*log, std::vector<std::string>{"exit A"});
}

TEST(RunToolsets, FailureStopsPreparationAndExitLimitReportsOnce) {
  auto log = test_support::new_log();
  auto a = std::make_shared<LoggedToolset>("A", log);
  auto b = std::make_shared<LoggedToolset>("B", log);
  b->fail_prepare_ = true;
  auto c = std::make_shared<LoggedToolset>("C", log);
  auto agent = profiled_agent();
  agent.toolsets = {a, b, c};
  context::AgentContext context;
  auto registry = async::block_on(prepare_run_tools(agent, context, true));
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().display().rfind("capability error: ", 0), 0u);
  EXPECT_EQ(std::count(log->begin(), log->end(), "prepare C"), 0);

  b->stall_exit_ = true;
  b->policy_.exit_timeout_ms = 20;
  context.events.events.clear();
  log->clear();
  async::block_on(close_run_toolsets(agent, context));
  EXPECT_EQ(*log, (std::vector<std::string>{"exit C", "exit B", "exit A"}));
  ASSERT_EQ(context.events.events.size(), 3u);
  EXPECT_EQ(context.events.events[0]->kind, "toolset_closed");
  EXPECT_EQ(context.events.events[1]->kind, "toolset_failed");
  EXPECT_EQ(context.events.events[2]->kind, "toolset_closed");
}

}  // namespace
}  // namespace quorvantis::runtime
