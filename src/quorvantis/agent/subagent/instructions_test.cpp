#include "quorvantis/agent/subagent/instructions.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/subagent_testing.hpp"

namespace quorvantis::agent::subagent {
namespace {

using test_support::subagent_golden;

SubagentConfig roster_config(std::string name, std::optional<std::string> description) {
  auto config =
      SubagentConfig(std::move(name), std::make_shared<const runtime::Agent>(agent::test_support::scripted_agent({})));
  config.description = std::move(description);
  return config;
}

SubagentRegistry two_subagents() {
  SubagentRegistry registry;
  registry.subagents = {roster_config("a", "Reads & summarises"), roster_config("b", std::nullopt)};
  return registry;
}

TEST(DelegationInstructions, RosterAndInstructionsMatchTheGoldens) {
  const auto registry = two_subagents();
  EXPECT_EQ(registry.roster_instruction(nullptr), subagent_golden("roster.txt"));

  const auto blocking = registry.delegate_instruction(nullptr);
  ASSERT_TRUE(blocking.has_value());
  EXPECT_EQ(blocking->group, "delegate");
  EXPECT_FALSE(blocking->dynamic);
  EXPECT_EQ(blocking->content, subagent_golden("blocking_instruction.txt"));

  const auto background = registry.async_delegate_instruction(nullptr);
  ASSERT_TRUE(background.has_value());
  EXPECT_EQ(background->group, "delegate");
  EXPECT_EQ(background->content, subagent_golden("background_instruction.txt"));

  const auto spawn = registry::spawn_delegate_instruction();
  EXPECT_EQ(spawn.group, "spawn_delegate");
  EXPECT_EQ(spawn.content, subagent_golden("spawn_instruction.txt"));
  EXPECT_FALSE(spawn.content.ends_with('\n'));

  SubagentRegistry escaped;
  escaped.subagents = {roster_config("say \"hi\" it's", "a < b")};
  EXPECT_EQ(escaped.roster_instruction(nullptr), subagent_golden("roster_escaped.txt"));
}

TEST(DelegationInstructions, SubagentsWhoseToolsDoNotResolveAreLeftOut) {
  auto registry = two_subagents();
  registry.subagents[0] = std::move(registry.subagents[0]).with_tool_inheritance({{"write"}, {}});
  const tools::ToolRegistry parent_tools;
  EXPECT_EQ(registry.roster_instruction(&parent_tools),
            "Available subagents:\n<subagent name=\"b\">\nRegistered subagent\n</subagent>");
  // Without parent tools nothing is resolved, so nothing is left out.
  EXPECT_EQ(registry.roster_instruction(nullptr), subagent_golden("roster.txt"));

  registry.subagents[1] = std::move(registry.subagents[1]).with_tool_inheritance({{"write"}, {}});
  EXPECT_EQ(registry.roster_instruction(&parent_tools), std::nullopt);
  EXPECT_EQ(registry.delegate_instruction(&parent_tools), std::nullopt);
  EXPECT_EQ(registry.async_delegate_instruction(&parent_tools), std::nullopt);
  EXPECT_EQ(SubagentRegistry().delegate_instruction(nullptr), std::nullopt);
}

}  // namespace
}  // namespace quorvantis::agent::subagent
