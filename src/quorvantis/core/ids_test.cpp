#include "quorvantis/base/hex_pattern_testing.hpp"
#include "quorvantis/core/ids.hpp"

#include <gtest/gtest.h>

#include <map>

#include "quorvantis/base/record.hpp"

namespace quorvantis::core {
namespace {

using base::testing::matches_hex_pattern;

constexpr std::string_view kUuid = "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx";

TEST(Identifiers, FreshValuesArePrefixAndUuid) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {SessionId::generate().str(), "session_"},
      {RunId::generate().str(), "run_"},
      {ConversationId::generate().str(), "conv_"},
      {CheckpointId::generate().str(), "ckpt_"},
      {SubagentAttemptId::generate().str(), "subattempt_"},
      {TaskId::generate().str(), "task_"},
  };
  for (const auto& [id, prefix] : cases) {
    EXPECT_TRUE(matches_hex_pattern(id, prefix + std::string(kUuid))) << id;
  }
  EXPECT_EQ(RunId::generate().str().size(), 40u);
  EXPECT_NE(RunId::generate(), RunId::generate());
}

TEST(Identifiers, DefaultsDrawNoRandomValue) {
  EXPECT_EQ(SessionId().str(), "");
  EXPECT_EQ(RunId().str(), "");
  EXPECT_EQ(ConversationId().str(), "");
  EXPECT_EQ(CheckpointId().str(), "");
  EXPECT_EQ(AgentId().str(), "main");
}

TEST(Identifiers, CompareAsTextAndServeAsKeys) {
  EXPECT_LT(RunId("a"), RunId("b"));
  EXPECT_LT(RunId("B"), RunId("a"));
  EXPECT_LT(RunId("a"), RunId("\xC3\xA9"));  // byte-wise, not signed char
  std::map<RunId, int> by_id{{RunId("b"), 2}, {RunId("a"), 1}};
  EXPECT_EQ(by_id.begin()->first.str(), "a");
  EXPECT_EQ(fmt::format("{}", AgentId()), "main");
}

TEST(Identifiers, JsonIsAPlainStringAndAnyStringReads) {
  EXPECT_EQ(base::to_json_text(RunId("run_x")), R"("run_x")");
  EXPECT_EQ(base::from_json_text<RunId>(R"("abc")"), RunId("abc"));
  EXPECT_EQ(base::from_json_text<AgentId>("1").error().message, "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace quorvantis::core
