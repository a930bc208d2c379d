#include "quorvantis/agent/subagent/inheritance.hpp"

#include <gtest/gtest.h>

#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::subagent {
namespace {

using tools::test_support::fake_tool;

// "read" and "grep" are marked for inheritance, "write" and "shell" are not; the parent also holds
// delegation tools, two of them marked as well.
tools::ToolRegistry inheritance_parent() {
  tools::ToolRegistry parent;
  for (const auto* name : {"read", "grep", "delegate", "ask_user_question"}) {
    auto tool = fake_tool(name);
    tool->metadata_ = {{"auto_inherit", true}};
    parent.insert(tool);
  }
  for (const auto* name : {"write", "shell", "wait_subagent"}) parent.insert(fake_tool(name));
  return parent;
}

struct ResolveCase {
  const char* label;
  SubagentToolInheritancePolicy policy;
  std::vector<std::string> expected_names;
  std::optional<std::string> expected_error;
};

SubagentToolInheritancePolicy with_flags(SubagentToolInheritancePolicy policy, bool auto_inherit,
                                         bool inherit_all_when_empty) {
  policy.auto_inherit = auto_inherit;
  policy.inherit_all_when_empty = inherit_all_when_empty;
  return policy;
}

TEST(SubagentToolInheritance, ResolvesTheChildRegistryFromTheParent) {
  const std::vector<ResolveCase> cases = {
      {"default policy", {}, {"grep", "read"}, {}},
      {"auto_inherit off, no lists", with_flags({}, false, false), {}, {}},
      {"inherit all, no lists",
       with_flags(SubagentToolInheritancePolicy().with_denied_tools({"shell"}), true, true),
       {"grep", "read", "write"},
       {}},
      {"inherit all with one optional tool", with_flags({{}, {"write"}}, true, true), {"grep", "read", "write"}, {}},
      {"inherit all with one optional tool, auto_inherit off", with_flags({{}, {"write"}}, false, true), {"write"}, {}},
      {"required and present", {{"shell"}, {}}, {"grep", "read", "shell"}, {}},
      {"required and denied",
       SubagentToolInheritancePolicy({"write"}, {}).with_denied_tools({"write"}),
       {},
       "required inherited tool is denied: write"},
      {"reserved name required", {{"wait_subagent"}, {}}, {}, "required inherited tool is denied: wait_subagent"},
      {"reserved name optional", {{}, {"wait_subagent"}}, {"grep", "read"}, {}},
      {"two missing required tools", {{"fetch", "search"}, {}}, {}, "required inherited tool is missing: fetch"},
      {"optional and denied", SubagentToolInheritancePolicy({}, {"write"}).with_denied_tools({"write"}),
       {"grep", "read"}, {}},
      {"denied auto-inherited tool", SubagentToolInheritancePolicy().with_denied_tools({"grep"}), {"read"}, {}},
  };

  const auto parent = inheritance_parent();
  const auto parent_names = parent.names();
  const auto parent_tools = parent.tools();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    const auto resolved = row.policy.resolve(parent);
    if (row.expected_error) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().display(), *row.expected_error);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
      EXPECT_EQ(resolved->names(), row.expected_names);
      for (const auto& name : resolved->names()) EXPECT_EQ(resolved->get(name), parent.get(name)) << name;
    }
    EXPECT_EQ(parent.names(), parent_names);
    EXPECT_EQ(parent.tools(), parent_tools);
  }
}

TEST(SubagentToolInheritance, ErrorsCarryTheirKindAndTool) {
  const auto parent = inheritance_parent();
  const auto missing = SubagentToolInheritancePolicy({"fetch"}, {}).resolve(parent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), SubagentToolInheritanceError::missing_required_tool("fetch"));
  const auto denied = SubagentToolInheritancePolicy({"delegate"}, {}).resolve(parent);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), SubagentToolInheritanceError::Kind::denied_required_tool);
  EXPECT_EQ(denied.error().tool_name(), "delegate");
}

TEST(SubagentToolInheritance, ReservedNamesCompareByteForByte) {
  for (const auto name : kReservedDelegationToolNames) EXPECT_TRUE(is_reserved_delegation_tool_name(name));
  for (const auto* name : {"Delegate", "delegate ", "wait_subagents", ""}) {
    EXPECT_FALSE(is_reserved_delegation_tool_name(name)) << name;
  }
}

std::shared_ptr<runtime::StaticCapabilityBundle> capability_bundle(std::string name, std::string spec_id) {
  auto bundle = std::make_shared<runtime::StaticCapabilityBundle>(std::move(name));
  bundle->spec_ = runtime::CapabilitySpec(std::move(spec_id));
  return bundle;
}

std::vector<std::string> bundle_names(const std::vector<runtime::CapabilityBundlePtr>& bundles) {
  std::vector<std::string> names;
  for (const auto& bundle : bundles) names.push_back(bundle->name());
  return names;
}

std::vector<std::string> hook_ids(const std::vector<runtime::CapabilityPtr>& hooks) {
  std::vector<std::string> ids;
  for (const auto& hook : hooks) ids.push_back(hook->spec().id);
  return ids;
}

TEST(SubagentCapabilityInheritance, FiltersBundlesByIdOrNameAndHooksById) {
  const std::vector<runtime::CapabilityBundlePtr> bundles = {capability_bundle("web", "quorvantis.web"),
                                                             capability_bundle("memory", "quorvantis.memory"),
                                                             capability_bundle("review", "quorvantis.review")};
  const auto log = std::make_shared<std::vector<std::string>>();
  const std::vector<runtime::CapabilityPtr> hooks = {
      std::make_shared<runtime::test_support::ScriptedCapability>("quorvantis.trace", log),
      std::make_shared<runtime::test_support::ScriptedCapability>("quorvantis.web", log),
      std::make_shared<runtime::test_support::ScriptedCapability>("memory", log)};

  SubagentCapabilityInheritancePolicy both;
  both.inherit_hooks = true;
  both.inherit_capability_bundles = true;

  EXPECT_EQ(bundle_names(both.inherited_bundles(bundles)), (std::vector<std::string>{"web", "memory", "review"}));
  EXPECT_EQ(hook_ids(both.inherited_hooks(hooks)),
            (std::vector<std::string>{"quorvantis.trace", "quorvantis.web", "memory"}));

  const auto denying = SubagentCapabilityInheritancePolicy(both).with_denied_capabilities({"quorvantis.web", "memory"});
  EXPECT_FALSE(denying.allows_bundle(*bundles[0]));  // by spec id
  EXPECT_FALSE(denying.allows_bundle(*bundles[1]));  // by name only
  EXPECT_TRUE(denying.allows_bundle(*bundles[2]));
  EXPECT_EQ(bundle_names(denying.inherited_bundles(bundles)), (std::vector<std::string>{"review"}));
  // Hooks are matched by id only: a bundle's name does not refuse a hook.
  EXPECT_EQ(hook_ids(denying.inherited_hooks(hooks)), (std::vector<std::string>{"quorvantis.trace"}));

  const auto by_bundle_name = SubagentCapabilityInheritancePolicy(both).with_denied_capabilities({"web"});
  EXPECT_EQ(hook_ids(by_bundle_name.inherited_hooks(hooks)),
            (std::vector<std::string>{"quorvantis.trace", "quorvantis.web", "memory"}));

  const SubagentCapabilityInheritancePolicy neither;
  EXPECT_TRUE(neither.inherited_bundles(bundles).empty());
  EXPECT_TRUE(neither.inherited_hooks(hooks).empty());
}

TEST(SubagentInheritance, FlagsMakeBothPolicies) {
  // Left out, every list is empty and every flag is the policy's own default.
  EXPECT_EQ(SubagentInheritance{}.tool_policy(), SubagentToolInheritancePolicy{});
  EXPECT_EQ(SubagentInheritance{}.capability_policy(), SubagentCapabilityInheritancePolicy{});

  const SubagentInheritance given{.required_tools = std::vector<std::string>{"read"},
                                  .optional_tools = std::vector<std::string>{"grep"},
                                  .denied_tools = std::vector<std::string>{"shell"},
                                  .auto_inherit = false,
                                  .inherit_all_when_empty = true,
                                  .allow_nested_delegation = true,
                                  .inherit_hooks = true,
                                  .inherit_capability_bundles = true,
                                  .denied_capabilities = std::vector<std::string>{"quorvantis.hook"}};
  auto tools = SubagentToolInheritancePolicy({"read"}, {"grep"}).with_denied_tools({"shell"});
  tools.auto_inherit = false;
  tools.inherit_all_when_empty = true;
  tools.allow_nested_delegation = true;
  EXPECT_EQ(given.tool_policy(), tools);
  SubagentCapabilityInheritancePolicy capabilities;
  capabilities.inherit_hooks = true;
  capabilities.inherit_capability_bundles = true;
  capabilities.denied_capabilities = {"quorvantis.hook"};
  EXPECT_EQ(given.capability_policy(), capabilities);
}

}  // namespace
}  // namespace quorvantis::agent::subagent
