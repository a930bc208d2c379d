#include "quorvantis/agent/subagent/config.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"

namespace quorvantis::agent::subagent {
namespace {

std::shared_ptr<const runtime::Agent> config_test_agent() {
  return std::make_shared<const runtime::Agent>(agent::test_support::scripted_agent({}));
}

runtime::CapabilityPtr config_test_hook(std::string id) {
  return std::make_shared<runtime::test_support::ScriptedCapability>(
      std::move(id), std::make_shared<std::vector<std::string>>());
}

TEST(SubagentRegistry, LookupFindsTheFirstConfigOfAName) {
  SubagentRegistry registry;
  auto first = SubagentConfig("researcher", config_test_agent());
  first.description = "first";
  auto second = SubagentConfig("researcher", config_test_agent());
  second.description = "second";
  registry.subagents = {first, SubagentConfig("Researcher", config_test_agent()), second};

  ASSERT_NE(registry.find("researcher"), nullptr);
  EXPECT_EQ(registry.find("researcher")->description, "first");
  EXPECT_EQ(registry.find("Researcher"), &registry.subagents[1]);
  EXPECT_EQ(registry.find("researcher "), nullptr);
}

TEST(SubagentConfig, NewPolicyKeepsInheritedCapabilitiesUntilResolvedAgain) {
  const std::vector<runtime::CapabilityPtr> parent_hooks = {config_test_hook("quorvantis.trace"),
                                                            config_test_hook("quorvantis.audit")};
  SubagentCapabilityInheritancePolicy inheriting;
  inheriting.inherit_hooks = true;

  auto config = SubagentConfig("worker", config_test_agent())
                    .with_capability_inheritance(inheriting)
                    .with_resolved_capability_inheritance(parent_hooks, {});
  EXPECT_EQ(config.inherited_hooks, parent_hooks);

  config = std::move(config).with_capability_inheritance(
      SubagentCapabilityInheritancePolicy(inheriting).with_denied_capabilities({"quorvantis.trace"}));
  EXPECT_EQ(config.inherited_hooks, parent_hooks);

  config = std::move(config).with_resolved_capability_inheritance(parent_hooks, {});
  EXPECT_EQ(config.inherited_hooks, std::vector<runtime::CapabilityPtr>{parent_hooks[1]});
}

TEST(SubagentRegistry, ResolvesEveryConfigAgainstTheSameParentLists) {
  const std::vector<runtime::CapabilityPtr> parent_hooks = {config_test_hook("quorvantis.trace")};
  auto bundle = std::make_shared<runtime::StaticCapabilityBundle>("web");
  const std::vector<runtime::CapabilityBundlePtr> parent_bundles = {bundle};

  SubagentCapabilityInheritancePolicy everything;
  everything.inherit_hooks = true;
  everything.inherit_capability_bundles = true;
  SubagentRegistry registry;
  registry.subagents = {SubagentConfig("a", config_test_agent()).with_capability_inheritance(everything),
                        SubagentConfig("b", config_test_agent())};
  registry = std::move(registry).with_resolved_capability_inheritance(parent_hooks, parent_bundles);

  EXPECT_EQ(registry.subagents[0].inherited_hooks, parent_hooks);
  EXPECT_EQ(registry.subagents[0].inherited_capability_bundles, parent_bundles);
  EXPECT_TRUE(registry.subagents[1].inherited_hooks.empty());
  EXPECT_TRUE(registry.subagents[1].inherited_capability_bundles.empty());
}

}  // namespace
}  // namespace quorvantis::agent::subagent
