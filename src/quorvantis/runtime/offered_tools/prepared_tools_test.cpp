#include "quorvantis/runtime/offered_tools/prepared_tools.hpp"

#include <gtest/gtest.h>

namespace quorvantis::runtime {
namespace {

model::ToolDefinition tool(std::string name, std::optional<std::string> kind = std::nullopt,
                           std::string description = "") {
  model::ToolDefinition out;
  out.name = std::move(name);
  out.description = std::move(description);
  if (kind) out.metadata["quorvantis_tool_kind"] = *kind;
  return out;
}

std::string names(std::span<const model::ToolDefinition> tools) {
  std::string out;
  for (const auto& t : tools) out += (out.empty() ? "" : ",") + t.name;
  return out;
}

TEST(ValidatePreparedTools, AcceptsNarrowingAndEditingInGivenOrder) {
  const std::vector<model::ToolDefinition> given = {tool("a"), tool("b", "function"), tool("out", "output"),
                                                    tool("c")};
  auto same = validate_prepared_tools(given, given);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, given);

  auto narrowed = validate_prepared_tools(given, {tool("out", "output"), tool("c", std::nullopt, "edited"), tool("a")});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(names(*narrowed), "a,out,c");
  EXPECT_EQ((*narrowed)[2].description, "edited");
}

TEST(ValidatePreparedTools, Refusals) {
  const std::vector<model::ToolDefinition> given = {tool("a"), tool("b", "function"), tool("out", "output")};
  struct Case {
    std::vector<model::ToolDefinition> prepared;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "prepare_tools cannot remove output tool \"out\""},
      {{tool("a"), tool("x\"y")}, "prepare_tools cannot remove output tool \"out\""},
      {{tool("a"), tool("out", "output"), tool("a")}, "prepare_tools returned duplicate tool \"a\""},
      {{tool("out", "output"), tool("renamed")}, "prepare_tools cannot add or rename tool \"renamed\""},
      {{tool("out", "output"), tool("b")}, "prepare_tools cannot change tool kind for \"b\""},
      {{tool("out", "output"), tool("a", "function")}, "prepare_tools cannot change tool kind for \"a\""},
      {{tool("out", "output"), tool("a", "something")}, ""},
  };
  for (const auto& c : cases) {
    auto result = validate_prepared_tools(given, c.prepared);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << names(c.prepared);
      continue;
    }
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(agent_error_kind(result.error()), "capability_error");
    EXPECT_EQ(result.error().display(), "capability error: " + c.message);
    EXPECT_EQ(result.error().public_message(), "agent capability failed");
  }
}

}  // namespace
}  // namespace quorvantis::runtime
