#include "quorvantis/runtime/offered_tools/codeact_catalog.hpp"

#include <gtest/gtest.h>

#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

const base::Json kStrict = {{"profile", "strict"}, {"host_capabilities", base::Json::array()}, {"shell_environment", false}};

struct Catalog {
  tools::ToolRegistry registry;
  context::AgentContext context;
  std::vector<model::ToolDefinition> offered;

  // A strict tool the code-action program may call, offered with `description` as its description.
  void add(std::string name, std::optional<std::string> description = std::nullopt, bool offer = true) {
    auto tool = tools::test_support::fake_tool(name);
    tool->metadata_ = {{"quorvantis_tool_dependencies", kStrict}};
    tool->description_ = description;
    registry.insert(tool);
    if (!offer) return;
    model::ToolDefinition definition;
    definition.name = std::move(name);
    definition.description = std::move(description);
    definition.parameters = {{"type", "object"}};
    offered.push_back(std::move(definition));
  }

  std::optional<model::PreparedInstruction> build() {
    freeze_prepared_tool_snapshot(context, registry, offered);
    return codeact_catalog_instruction(context);
  }
};

std::string event_kinds(const context::AgentContext& context) {
  std::string out;
  for (const auto& event : context.events.events) out += (out.empty() ? "" : ",") + event->kind;
  return out;
}

TEST(CodeactCatalog, TargetsAndInstruction) {
  Catalog c;
  c.add("lookup");
  c.add("read", "reads a file");
  c.add("delegate");
  c.add("hidden_by_hook", "x", false);
  auto without = c.build();
  EXPECT_FALSE(without);
  EXPECT_EQ(*c.context.runtime.prepared_tool_names, (std::set<std::string>{"delegate", "lookup", "read"}));

  c.add("run_code");
  auto instruction = c.build();
  ASSERT_TRUE(instruction);
  EXPECT_EQ(instruction->text,
            "<codeact_catalog>Use only these exact canonical targets from synchronous tools.call(name, arguments): "
            R"([{"description":null,"name":"lookup","parameters":{"type":"object"},"return_schema":null},)"
            R"({"description":"reads a file","name":"read","parameters":{"type":"object"},"return_schema":null}])"
            "</codeact_catalog>");
  EXPECT_TRUE(instruction->dynamic);
  EXPECT_EQ(base::Json(instruction->metadata).dump(),
            R"({"quorvantis_instruction_origin":"toolset","quorvantis_toolset_group":"codeact_catalog"})");
  EXPECT_EQ(codeact_target_names(c.registry, c.context), (std::set<std::string>{"lookup", "read"}));
  EXPECT_EQ(codeact_target_names(tools::ToolRegistry{}, c.context), std::set<std::string>{});
  EXPECT_EQ(event_kinds(c.context), "");
}

TEST(CodeactCatalog, TargetsJudgedOnlyWhenAToolThatCallsThemIsOffered) {
  Catalog c;
  c.add("lookup");
  auto program = tools::test_support::fake_tool("program");
  program->metadata_ = {{"quorvantis_tool_dependencies", kStrict}, {std::string(tools::kNestedToolInvokerKey), true}};
  c.registry.insert(program);
  c.build();
  EXPECT_TRUE(c.context.runtime.codeact_target_names.empty());

  // Offered, a tool that makes nested calls reaches the others, not itself.
  model::ToolDefinition offered;
  offered.name = "program";
  c.offered.push_back(std::move(offered));
  c.build();
  EXPECT_EQ(c.context.runtime.codeact_target_names, std::set<std::string>{"lookup"});
}

TEST(CodeactCatalog, OfTwoDefinitionsWithOneNameTheLaterIsListed) {
  Catalog c;
  c.add("run_code");
  c.add("read", "first");
  auto again = c.offered.back();
  again.description = "second";
  c.offered.push_back(std::move(again));
  const auto instruction = c.build();
  ASSERT_TRUE(instruction);
  EXPECT_NE(instruction->text.find(R"("description":"second")"), std::string::npos);
  EXPECT_EQ(instruction->text.find("first"), std::string::npos);
}

// The bytes of a one-entry catalog besides its description, with or without the return schema.
std::size_t entry_overhead(bool full) {
  const std::string entry = R"([{"description":"","name":"big","parameters":{"type":"object"})" +
                            std::string(full ? R"(,"return_schema":null)" : "") + "}]";
  return entry.size();
}

TEST(CodeactCatalog, SizeLimit) {
  const auto full_overhead = entry_overhead(true);
  const auto reduced_overhead = entry_overhead(false);
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {32768 - full_overhead, ""},
      {32769 - full_overhead, "codeact_catalog_return_schemas_omitted"},
      {32769 - reduced_overhead, "codeact_catalog_exceeded_limit"},
  };
  for (const auto& [description_bytes, events] : cases) {
    Catalog c;
    c.add("run_code");
    c.add("big", std::string(description_bytes, 'd'));
    auto instruction = c.build();
    ASSERT_TRUE(instruction);
    EXPECT_EQ(event_kinds(c.context), events);
    const auto catalog_bytes = instruction->text.size() - 102 - 18;
    if (events.empty()) {
      EXPECT_EQ(catalog_bytes, 32768u);
    } else if (events == "codeact_catalog_return_schemas_omitted") {
      EXPECT_EQ(catalog_bytes, 32769u - full_overhead + reduced_overhead);
      EXPECT_EQ(instruction->text.find("return_schema"), std::string::npos);
    } else {
      EXPECT_NE(instruction->text.find(": []</codeact_catalog>"), std::string::npos);
      EXPECT_TRUE(c.context.runtime.codeact_target_names.empty());
      EXPECT_EQ(c.context.events.events.back()->payload.dump(), R"({"max_bytes":32768,"omitted_targets":1})");
    }
  }
}

}  // namespace
}  // namespace quorvantis::runtime
