#include "quorvantis/runtime/capabilities/capability_ordering.hpp"

#include <gtest/gtest.h>

#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::runtime {
namespace {

using test_support::ScriptedCapability;

// One capability: its id, the ids it runs after, the ids it runs before.
struct Decl {
  std::string id;
  std::vector<std::string> after = {};
  std::vector<std::string> before = {};
};

std::vector<CapabilityPtr> make(const std::vector<Decl>& decls) {
  auto log = test_support::new_log();
  std::vector<CapabilityPtr> out;
  for (const auto& decl : decls) {
    auto capability = std::make_shared<ScriptedCapability>(decl.id, log);
    for (const auto& a : decl.after) capability->after(a);
    for (const auto& b : decl.before) capability->before(b);
    out.push_back(capability);
  }
  return out;
}

std::string resolved(const std::vector<Decl>& decls) {
  auto result = resolve_capability_order(make(decls));
  if (!result) return "error: " + result.error().display();
  std::string out;
  for (const auto& capability : *result) out += (out.empty() ? "" : " ") + capability->spec().id;
  return out;
}

TEST(CapabilityOrdering, ResolvesTable) {
  struct Case {
    const char* name;
    std::vector<Decl> decls;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"no constraints keep registration order", {{"c"}, {"a"}, {"b"}}, "c a b"},
      {"C before A", {{"A"}, {"B"}, {"C", {}, {"A"}}}, "B C A"},
      {"A after B", {{"A", {"B"}, {}}, {"B"}}, "B A"},
      {"one edge written on both sides", {{"A", {"B"}, {}}, {"B", {}, {"A"}}, {"C"}}, "B A C"},
      {"self reference is a cycle, free ones placed first",
       {{"free"}, {"self", {"self"}, {}}, {"waits", {"self"}, {}}},
       "error: capability ordering cycle detected among self,waits"},
      {"mutual pair", {{"A", {"B"}, {}}, {"B", {"A"}, {}}, {"C"}},
       "error: capability ordering cycle detected among A,B"},
      {"duplicate before missing dependency", {{"A"}, {"A", {"ghost"}, {}}},
       "error: capability id 'A' is duplicated"},
      {"missing in before list", {{"A"}, {"B", {}, {"ghost"}}},
       "error: capability 'B' references missing dependency 'ghost'"},
      {"after entries checked before before entries", {{"A", {"x"}, {"y"}}},
       "error: capability 'A' references missing dependency 'x'"},
      {"missing dependency before cycle", {{"A", {"B"}, {}}, {"B", {"A"}, {}}, {"C", {"ghost"}, {}}},
       "error: capability 'C' references missing dependency 'ghost'"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.decls), c.expected) << c.name;
}

TEST(CapabilityOrdering, ReturnsTheSameObjectsAndLeavesTheInputAlone) {
  auto input = make({{"A", {"B"}, {}}, {"B"}});
  auto result = resolve_capability_order(input);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)[0], input[1]);
  EXPECT_EQ((*result)[1], input[0]);
  EXPECT_EQ(input[0]->spec().id, "A");
}

}  // namespace
}  // namespace quorvantis::runtime
