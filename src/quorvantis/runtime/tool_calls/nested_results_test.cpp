#include "quorvantis/runtime/tool_calls/nested_results.hpp"

#include <gtest/gtest.h>

namespace quorvantis::runtime {
namespace {

TEST(NestedResults, BoundedTerminalCandidates) {
  const base::Json result{{"k", std::string(30, 'v')}};  // 39 bytes
  struct Case {
    std::size_t limit;
    std::optional<base::Json> expected;
  };
  const std::vector<Case> cases = {
      {100, base::Json{{"result", result}, {"tool", "abc"}}},
      {39, base::Json{{"result_omitted", true}, {"tool", "abc"}}},  // the result alone fits, not with its tool
      {36, base::Json{{"result_omitted", true}, {"tool", "abc"}}},
      {35, base::Json{{"result_omitted", true}}},
      {25, base::Json{{"result_omitted", true}}},
      {22, base::Json()},
      {4, base::Json()},
      {3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_nested_terminal_result("abc", result, c.limit), c.expected) << c.limit;
  EXPECT_FALSE(bounded_nested_terminal_result("abc", base::Json("\xFF"), 100));
}

TEST(NestedResults, AttachWithinTheLimit) {
  const base::Json terminal{{"result", "0123456789"}, {"tool", "t"}};
  struct Case {
    base::Json content;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {base::Json{{"error", "x"}}, 100, R"({"error":"x","nested_tool_result":{"result":"0123456789","tool":"t"}})"},
      {base::Json{{"error", "x"}}, 58, R"({"error":"x","nested_tool_result":{"result_omitted":true}})"},
      {base::Json{{"error", "x"}}, 40, R"({"error":"x","nested_tool_result":null})"},
      {base::Json{{"error", std::string(80, 'e')}}, 80,
       R"({"error":"nested_effect_terminal","result_omitted":true,"success":false})"},
      {base::Json{{"error", std::string(80, 'e')}}, 20, R"({"error":")" + std::string(80, 'e') + R"("})"},
      {base::Json("text"), 100, R"("text")"},
  };
  for (const auto& c : cases) {
    auto content = c.content;
    attach_bounded_nested_terminal_result(content, terminal, c.limit);
    EXPECT_EQ(content.dump(), c.expected) << c.limit;
  }
}

TEST(NestedResults, DurableRunId) {
  struct Case {
    base::JsonObject metadata;
    bool child;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"quorvantis.durable_run_id", " run_a "}}, false, "run_a"},
      {{{"quorvantis.durable_run_id", "   "}, {"cli.run_id", "run_b"}}, false, std::nullopt},
      {{{"quorvantis.durable_run_id", 5}, {"cli.run_id", "run_b"}}, false, std::nullopt},
      {{{"cli.run_id", "\t run_c \n"}}, false, "run_c"},
      {{{"cli.run_id", "run_c"}}, true, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    context::AgentContext context;
    context.metadata = c.metadata;
    if (c.child) context.parent_run_id = core::RunId("run_parent");
    EXPECT_EQ(durable_run_id_from_context(context), c.expected);
  }
}

}  // namespace
}  // namespace quorvantis::runtime
