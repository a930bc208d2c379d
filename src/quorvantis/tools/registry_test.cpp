#include "quorvantis/tools/registry.hpp"

#include <gtest/gtest.h>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::fake_tool;

StaticToolset toolset_with(std::string name, std::vector<ToolPtr> tools, std::optional<std::uint64_t> retries,
                           std::optional<std::uint64_t> timeout) {
  auto toolset = StaticToolset(std::move(name)).with_tools(std::move(tools));
  if (retries) toolset = std::move(toolset).with_max_retries(*retries);
  if (timeout) toolset = std::move(toolset).with_timeout_ms(*timeout);
  return toolset;
}

TEST(ToolRegistry, EmptyRegistryAnswers) {
  const ToolRegistry registry;
  const context::AgentContext context;
  EXPECT_TRUE(registry.names().empty());
  EXPECT_TRUE(registry.tools().empty());
  EXPECT_TRUE(registry.definitions_for_context(context).empty());
  EXPECT_TRUE(registry.codeact_definitions_for_context(context, {}).empty());
  EXPECT_EQ(registry.max_retries_for("x"), 3u);
  EXPECT_EQ(registry.timeout_ms_for("x"), std::nullopt);
  EXPECT_FALSE(registry.sequential_for("x"));
  EXPECT_EQ(registry.capability_grant_name_for("x"), std::nullopt);
  EXPECT_EQ(registry.dependency_requirements_for("x"), ToolDependencyRequirements{});
}

TEST(ToolRegistry, RetryAndTimeoutResolution) {
  auto own = fake_tool("own");
  own->max_retries_ = 0;
  own->timeout_ms_ = 10;
  auto plain = fake_tool("plain");
  ToolRegistry registry;
  registry.set_default_max_retries(7);
  registry.set_default_timeout_ms(99);
  registry.insert_toolset(toolset_with("set", {own, plain}, 5, 2000));
  auto loose = fake_tool("loose");
  registry.insert(loose);

  struct Case {
    std::string name;
    std::uint64_t retries;
    std::optional<std::uint64_t> timeout;
  };
  const std::vector<Case> cases = {
      {"own", 0, 10},          // the tool's own values beat the toolset's and the defaults
      {"plain", 5, 2000},      // the toolset's values
      {"loose", 7, 99},        // the registry defaults
      {"missing", 7, std::nullopt},  // unregistered: default retries, no timeout
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.max_retries_for(c.name), c.retries);
    EXPECT_EQ(registry.timeout_ms_for(c.name), c.timeout);
  }

  // A tool inserted plainly under a name keeps the budget its toolset recorded.
  registry.insert(fake_tool("plain"));
  EXPECT_EQ(registry.max_retries_for("plain"), 5u);
  // Removal forgets the toolset's values too.
  EXPECT_NE(registry.remove("plain"), nullptr);
  EXPECT_EQ(registry.remove("plain"), nullptr);
  registry.insert(fake_tool("plain"));
  EXPECT_EQ(registry.max_retries_for("plain"), 7u);
  EXPECT_EQ(registry.timeout_ms_for("plain"), 99u);
}

TEST(ToolRegistry, MetadataAnswers) {
  struct Case {
    std::string title;
    base::JsonObject metadata;
    bool nested;
    std::uint64_t call_limit;
    std::uint64_t result_bytes;
  };
  const std::vector<Case> cases = {
      {"no keys", {}, false, 0, 0},
      {"invoker without limits", {{"quorvantis_nested_tool_invoker", true}}, true, 64, 65536},
      {"invoker as text", {{"quorvantis_nested_tool_invoker", "true"}}, false, 0, 0},
      {"explicit limits",
       {{"quorvantis_nested_tool_invoker", true},
        {"quorvantis_nested_tool_call_limit", 5},
        {"quorvantis_nested_result_max_bytes", 100}},
       true, 5, 100},
      {"bad limits",
       {{"quorvantis_nested_tool_invoker", true},
        {"quorvantis_nested_tool_call_limit", "5"},
        {"quorvantis_nested_result_max_bytes", -1}},
       true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ToolRegistry registry;
    auto tool = fake_tool("t");
    tool->metadata_ = c.metadata;
    registry.insert(tool);
    EXPECT_EQ(registry.requires_nested_invoker("t"), c.nested);
    EXPECT_EQ(registry.nested_call_limit_for("t"), c.call_limit);
    EXPECT_EQ(registry.nested_result_max_bytes_for("t"), c.result_bytes);
  }
}

// A tool that builds its metadata on each call, so its declaration may differ from one call to the next.
class BuiltMetadataTool final : public test_support::FakeTool {
 public:
  using FakeTool::FakeTool;
  const base::JsonObject* kept_metadata() const override { return nullptr; }
};

TEST(ToolRegistry, DependencyRequirementsFollowTheDeclaration) {
  ToolDependencyRequirements strict_env;
  strict_env.profile = ToolDependencyProfile::strict;
  strict_env.host_capabilities = {"quorvantis.environment"};
  strict_env.shell_environment = true;
  ToolDependencyRequirements filtered_notes;
  filtered_notes.profile = ToolDependencyProfile::filtered;
  filtered_notes.context_capabilities = {"notes"};
  ToolDependencyRequirements strict_none;
  strict_none.profile = ToolDependencyProfile::strict;

  struct Case {
    std::string title;
    base::JsonObject metadata;
    ToolDependencyRequirements expected;
  };
  const std::vector<Case> cases = {
      {"no declaration", {}, ToolDependencyRequirements{}},
      {"strict with a host capability", {{"quorvantis_tool_dependencies", strict_env.to_metadata_value()}}, strict_env},
      {"filtered with a context capability",
       {{"quorvantis_tool_dependencies", filtered_notes.to_metadata_value()}},
       filtered_notes},
      {"malformed", {{"quorvantis_tool_dependencies", "strict"}}, strict_none},
  };
  for (const auto& c : cases) {
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(c.title + (kept ? ", kept metadata" : ", built metadata"));
      std::shared_ptr<test_support::FakeTool> tool =
          kept ? fake_tool("t") : std::make_shared<BuiltMetadataTool>("t");
      tool->metadata_ = c.metadata;
      ToolRegistry registry;
      registry.insert(tool);
      ToolRegistry merged;
      merged.insert_registry(registry);
      EXPECT_EQ(registry.dependency_requirements_for("t"), c.expected);
      EXPECT_EQ(registry.select(std::vector<std::string>{"t"}).dependency_requirements_for("t"), c.expected);
      EXPECT_EQ(merged.dependency_requirements_for("t"), c.expected);
      if (!kept) {
        // Read again on each call: what the tool declares now is what counts.
        tool->metadata_ = {{"quorvantis_tool_dependencies", strict_env.to_metadata_value()}};
        EXPECT_EQ(registry.dependency_requirements_for("t"), strict_env);
      }
    }
  }
}

TEST(ToolRegistry, InstructionsMergeAndSelection) {
  ToolRegistry mine;
  mine.insert_instruction({"g", "first"});
  mine.insert_instruction({"g", "second"});
  EXPECT_EQ(mine.instructions().at(0).content, "first");
  auto my_tool = fake_tool("shared");
  my_tool->description_ = "mine";
  mine.insert(my_tool);

  ToolRegistry other;
  other.set_default_max_retries(1);
  other.insert_instruction({"g", "theirs"});
  other.insert_instruction({"h", "<b>"});
  auto their_tool = fake_tool("shared");
  their_tool->description_ = "theirs";
  other.insert(their_tool);
  auto inherited = fake_tool("inherited");
  inherited->metadata_ = {{"auto_inherit", true}};
  other.insert(inherited);
  other.insert_toolset(toolset_with("set", {fake_tool("from_set")}, 4, std::nullopt));

  mine.insert_registry(other);
  EXPECT_EQ(mine.default_max_retries(), 1u);
  EXPECT_EQ(mine.get("shared")->description(), "theirs");
  EXPECT_EQ(mine.get_instructions(), (std::vector<std::string>{R"(<tool-instruction name="g">first</tool-instruction>)",
                                                               R"(<tool-instruction name="h">&lt;b&gt;</tool-instruction>)"}));
  EXPECT_EQ(mine.names(), (std::vector<std::string>{"from_set", "inherited", "shared"}));

  const auto selected = mine.select(std::vector<std::string>{"from_set", "absent"});
  EXPECT_EQ(selected.names(), (std::vector<std::string>{"from_set"}));
  EXPECT_TRUE(selected.instructions().empty());
  EXPECT_EQ(selected.max_retries_for("from_set"), 4u);
  EXPECT_EQ(selected.default_max_retries(), 1u);
  EXPECT_EQ(mine.auto_inherited().names(), (std::vector<std::string>{"inherited"}));
}

// Withholds its definition although it says it is available.
class WithholdingTool : public test_support::FakeTool {
 public:
  using FakeTool::FakeTool;
  std::optional<model::ToolDefinition> prepare_definition(const context::AgentContext&,
                                                          model::ToolDefinition) const override {
    return std::nullopt;
  }
};

TEST(ToolRegistry, DefinitionsAndCodeactCatalogue) {
  const Json strict_env = Json{{"profile", "strict"},
                               {"host_capabilities", {"quorvantis.environment"}},
                               {"shell_environment", false}};
  const Json strict_none = Json{{"profile", "strict"}, {"host_capabilities", Json::array()}, {"shell_environment", false}};
  ToolRegistry registry;
  auto add = [&](std::string name, base::JsonObject metadata) {
    auto tool = fake_tool(std::move(name));
    tool->metadata_ = std::move(metadata);
    registry.insert(tool);
    return tool;
  };
  add("a_legacy", {});
  add("b_strict", {{"quorvantis_tool_dependencies", strict_none}});
  add("c_needs_env", {{"quorvantis_tool_dependencies", strict_env}});
  add("d_granted_env", {{"quorvantis_tool_dependencies", strict_env}});
  add("e_output", {{"quorvantis_tool_dependencies", strict_none}, {"quorvantis_tool_kind", "output"}});
  add("f_external", {{"quorvantis_tool_dependencies", strict_none}, {"quorvantis_tool_kind", "external"}});
  add("g_ineligible", {{"quorvantis_tool_dependencies", strict_none}})->eligibility_ = CodeactEligibility::ineligible;
  add("h_hidden", {{"quorvantis_tool_dependencies", strict_none}})->available_ = false;
  add("i_excluded", {{"quorvantis_tool_dependencies", strict_none}});
  add("j_malformed", {{"quorvantis_tool_dependencies", "strict"}});
  registry.insert(std::make_shared<WithholdingTool>("k_withheld"));

  context::AgentContext context;
  context::grant_tool_capabilities(context, "d_granted_env",
                                   context::ToolCapabilityGrant{}.with_host_capabilities({"quorvantis.environment"}));

  const auto [definitions, report] = registry.definitions_and_availability_for_context(context);
  EXPECT_EQ(report.unavailable, (std::vector<std::string>{"h_hidden", "k_withheld"}));
  EXPECT_EQ(report.available.size(), definitions.size());
  EXPECT_EQ(definitions.size(), 9u);

  std::vector<std::string> codeact;
  for (const auto& definition : registry.codeact_definitions_for_context(context, {"i_excluded"})) {
    codeact.push_back(definition.name);
  }
  EXPECT_EQ(codeact, (std::vector<std::string>{"b_strict", "d_granted_env", "f_external"}));
}

TEST(ToolRegistry, CopiesAreIndependent) {
  ToolRegistry original;
  original.insert(fake_tool("a"));
  auto managing = fake_tool("managing");
  managing->metadata_["quorvantis_context_management"] = true;
  original.insert(managing);
  ToolRegistry copy = original;
  copy.insert(fake_tool("b"));
  copy.remove("a");
  original.remove("missing");
  EXPECT_EQ(original.names(), (std::vector<std::string>{"a", "managing"}));
  EXPECT_EQ(copy.names(), (std::vector<std::string>{"b", "managing"}));
  EXPECT_TRUE(copy.named_exactly({"b", "managing"}));
  EXPECT_FALSE(copy.named_exactly({"a", "managing"}));
  EXPECT_EQ(original.names_flagged("quorvantis_context_management"), (std::vector<std::string>{"managing"}));

  ToolRegistry moved = std::move(copy);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(copy.size(), 0u);  // NOLINT(bugprone-use-after-move): a registry moved from is empty
  copy.insert(fake_tool("c"));
  EXPECT_EQ(copy.names(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(moved.size(), 2u);
}

class FixedTool final : public test_support::FakeTool {
 public:
  using FakeTool::FakeTool;
  bool fixed_definition() const override { return true; }
};

TEST(ToolRegistry, OfferedToolsAreKeptWhileTheToolsStay) {
  ToolRegistry registry;
  registry.insert(std::make_shared<FixedTool>("b"));
  registry.insert(std::make_shared<FixedTool>("a"));
  context::AgentContext context;
  const auto offered = registry.offered_for_context(context);
  ASSERT_EQ(offered.definitions.size(), 2u);
  EXPECT_EQ(offered.definitions[0].name, "a");
  EXPECT_EQ(offered.definitions[1].metadata.at("quorvantis_tool_kind"), "function");
  EXPECT_EQ(*offered.names, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(offered.unique_names);
  EXPECT_TRUE(offered.availability->unavailable.empty());

  // A copy with the same tools, asked in another context, offers the very same lists.
  ToolRegistry copy = registry;
  context::AgentContext other;
  const auto again = copy.offered_for_context(other);
  EXPECT_TRUE(again.definitions.shares(offered.definitions));
  EXPECT_EQ(again.names, offered.names);

  // Another tool, or one whose definition may change, is listed anew each time.
  copy.insert(std::make_shared<FixedTool>("c"));
  EXPECT_EQ(copy.offered_for_context(context).definitions.size(), 3u);
  auto changing = fake_tool("d");
  copy.insert(changing);
  const auto before = copy.offered_for_context(context);
  changing->description_ = "changed";
  const auto after = copy.offered_for_context(context);
  EXPECT_FALSE(after.definitions.shares(before.definitions));
  EXPECT_EQ(after.definitions.back().description, "changed");
  EXPECT_EQ(registry.offered_for_context(context).definitions.size(), 2u);

  // Without tools, and moved from, a registry offers empty lists that are all there to read.
  ToolRegistry moved = std::move(copy);
  const ToolRegistry fresh;
  const ToolRegistry& moved_from = copy;  // NOLINT(bugprone-use-after-move): a registry moved from is empty
  for (const ToolRegistry* empty : {&moved_from, &fresh}) {
    const auto nothing = empty->offered_for_context(context);
    EXPECT_TRUE(nothing.definitions.empty());
    EXPECT_TRUE(nothing.names->empty());
    EXPECT_TRUE(nothing.unique_names);
    EXPECT_EQ(*nothing.availability, ToolAvailabilityReport{});
    EXPECT_TRUE(nothing.nested_invokers->empty());
  }
  EXPECT_EQ(moved.offered_for_context(context).definitions.size(), 4u);
}

}  // namespace
}  // namespace quorvantis::tools
