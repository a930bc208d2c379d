#include "quorvantis/agent/subagent/registry.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::subagent {
namespace {

TEST(CompactPreview, CollapsesUnicodeWhiteSpaceAndCutsByCharacters) {
  const std::string long_text(241, 'x');
  struct Case {
    std::string text;
    std::size_t limit;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"  a\nb  ", 10, "a b"},
      {"abcdef", 3, "ab\u2026"},
      {"abcdef", 0, "\u2026"},
      {"abc  \t de", 6, "abc de"},
      {long_text.substr(0, 240), 240, long_text.substr(0, 240)},
      {long_text, 240, long_text.substr(0, 239) + "\u2026"},
      {" \t\n\r ", 240, ""},
      {"", 0, ""},
      {"\u00e9\u00e9\u20ac\u20ac\U0001F600", 4, "\u00e9\u00e9\u20ac\u2026"},
      {"a\u3000b\u0085c\u00a0d", 240, "a b c d"},
      {"a\u200bb", 240, "a\u200bb"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(registry::compact_preview(row.text, row.limit), row.preview) << row.text << " / " << row.limit;
  }
}

TEST(SubagentStack, PushKeepsOnlyTheStringItemsOfAnArray) {
  struct Case {
    std::optional<base::Json> before;
    base::Json after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, base::Json::array({"x"})},
      {base::Json("outer"), base::Json::array({"x"})},
      {base::Json{{"a", 1}}, base::Json::array({"x"})},
      {base::Json::array({"a", 1, nullptr, "b"}), base::Json::array({"a", "b", "x"})},
      {base::Json::array({"x"}), base::Json::array({"x", "x"})},
  };
  for (const auto& row : cases) {
    context::AgentContext context;
    if (row.before) context.metadata.insert_or_assign(std::string(registry::kSubagentStackKey), *row.before);
    registry::push_subagent_stack(context, "x");
    EXPECT_EQ(context.metadata.at(std::string(registry::kSubagentStackKey)), row.after)
        << (row.before ? row.before->dump() : "missing");
  }
}

TEST(SubagentBaseMetadata, TaskObjectKeysAgentIdAndPreview) {
  const SubagentTask object_task{"task_1", "  look\n here ", base::Json{{"agent_id", "old"}, {"topic", "t"}}};
  struct Case {
    const char* label;
    SubagentTask task;
    std::optional<std::string_view> agent_id;
    base::Json expected;
  };
  const std::vector<Case> cases = {
      {"not an object", {"task_1", "p", base::Json("text")}, "worker",
       base::Json{{"agent_id", "worker"}, {"prompt_preview", "p"}}},
      {"replaced", object_task, " new ",
       base::Json{{"agent_id", " new "}, {"topic", "t"}, {"prompt_preview", "look here"}}},
      {"blank id keeps the task's", object_task, " \t",
       base::Json{{"agent_id", "old"}, {"topic", "t"}, {"prompt_preview", "look here"}}},
      {"no id", object_task, std::nullopt,
       base::Json{{"agent_id", "old"}, {"topic", "t"}, {"prompt_preview", "look here"}}},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(registry::subagent_base_metadata(row.task, row.agent_id), row.expected) << row.label;
  }
}

TEST(SubagentExecutionMetadata, CopiesTheTaskAndBothContexts) {
  context::AgentContext parent;
  parent.run_id = core::RunId("run_parent");
  const context::AgentContext child(core::AgentId("researcher-task_1"));
  const SubagentTask task{"task_1", "p", base::Json::array({1})};
  const SubagentExecutionMetadata metadata("researcher", task, parent, child);
  EXPECT_EQ(metadata.subagent_name, "researcher");
  EXPECT_EQ(metadata.task_id, "task_1");
  EXPECT_EQ(metadata.task_metadata, base::Json::array({1}));
  EXPECT_EQ(metadata.parent_agent_id, "main");
  EXPECT_EQ(metadata.parent_run_id, "run_parent");
  EXPECT_EQ(metadata.child_agent_id, "researcher-task_1");
}

TEST(SubagentAvailability, ResolvedToolsOrOneDiagnostic) {
  tools::ToolRegistry parent;
  for (const auto* name : {"read", "grep"}) {
    auto tool = tools::test_support::fake_tool(name);
    tool->metadata_ = {{"auto_inherit", true}};
    parent.insert(tool);
  }
  const auto agent = std::make_shared<const runtime::Agent>(agent::test_support::scripted_agent({}));
  const auto available = SubagentConfig("reader", agent);
  const auto missing = SubagentConfig("writer", agent).with_tool_inheritance({{"write"}, {}});

  auto entry = base::Json{{"name", "reader"}, {"available", false}};
  registry::attach_subagent_availability(entry, available, parent);
  EXPECT_EQ(entry, (base::Json{{"name", "reader"},
                               {"available", true},
                               {"inherited_tools", {"grep", "read"}},
                               {"diagnostics", base::Json::array()}}));

  entry = base::Json{{"name", "writer"}};
  registry::attach_subagent_availability(entry, missing, parent);
  const base::Json diagnostic = {{"error", "missing_required_tool"},
                                 {"error_kind", "missing_required_tool"},
                                 {"tool_name", "write"},
                                 {"message", "required inherited tool is missing: write"}};
  EXPECT_EQ(entry, (base::Json{{"name", "writer"}, {"available", false}, {"diagnostics", {diagnostic}}}));

  const auto denied = SubagentToolInheritanceError::denied_required_tool("delegate");
  EXPECT_EQ(registry::tool_inheritance_diagnostic(denied),
            (base::Json{{"error", "denied_required_tool"},
                        {"error_kind", "denied_required_tool"},
                        {"tool_name", "delegate"},
                        {"message", "required inherited tool is denied: delegate"}}));

  auto not_an_object = base::Json::array({"reader"});
  registry::attach_subagent_availability(not_an_object, available, parent);
  EXPECT_EQ(not_an_object, base::Json::array({"reader"}));
}

}  // namespace
}  // namespace quorvantis::agent::subagent
