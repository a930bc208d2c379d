#include "quorvantis/agent/session/hitl_decisions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::agent {
namespace {

using base::Json;

TEST(HitlDecisions, BoolsAndMappingsBecomeApprovalsAndDenials) {
  auto decisions = parse_approval_decisions(Json::parse(R"({
    "call_yes": true,
    "call_no": false,
    "call_full": {"approved": true, "decided_by": "ana", "reason": 7, "metadata": {"ticket": 4},
                  "override_arguments": {"path": "/tmp"}},
    "call_denied": {"approved": false, "reason": "too risky", "override_arguments": {"path": "/"}}
  })"));
  ASSERT_TRUE(decisions) << decisions.error().display();
  ASSERT_EQ(decisions->size(), 4u);
  EXPECT_TRUE(std::holds_alternative<session::ApproveTool>(decisions->at("call_yes").decision));
  const auto& no = std::get<session::DenyTool>(decisions->at("call_no").decision);
  EXPECT_EQ(no.reason, "denied");
  const auto& full = std::get<session::ApproveTool>(decisions->at("call_full").decision);
  EXPECT_EQ(full.decided_by, "ana");
  EXPECT_EQ(full.reason, std::nullopt);  // a reason that is no text is left out
  EXPECT_EQ(full.override_arguments, Json::parse(R"({"path": "/tmp"})"));
  EXPECT_EQ(Json(full.metadata), Json::parse(R"({"ticket": 4})"));
  const auto& denied = std::get<session::DenyTool>(decisions->at("call_denied").decision);
  EXPECT_EQ(denied.reason, "too risky");
}

TEST(HitlDecisions, MalformedDecisionsAreRefusedWithTheirTexts) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {R"([true])", "approvals must be a mapping"},
      {R"({"c": 1})", "approval decision must be a bool or mapping"},
      {R"({"c": "yes"})", "approval decision must be a bool or mapping"},
      {R"({"c": {}})", "approval decision mappings must include approved: bool"},
      {R"({"c": {"approved": "true"}})", "approval decision mappings must include approved: bool"},
      {R"({"c": {"approved": true, "metadata": [1]}})", "approval metadata must be an object"},
  };
  for (const auto& [text, expected] : rows) {
    auto decisions = parse_approval_decisions(Json::parse(text));
    ASSERT_FALSE(decisions) << text;
    EXPECT_EQ(decisions.error().display(), expected) << text;
  }
}

TEST(HitlDecisions, DeferredResultsDecodeOrNameTheirPayload) {
  auto results = parse_deferred_results(Json::parse(R"({"results": [{"deferred_id": "d1", "status": "completed"}]})"));
  ASSERT_TRUE(results) << results.error().display();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().deferred_id, "d1");
  EXPECT_TRUE(parse_deferred_results(Json::parse("{}"))->empty());
  auto refused = parse_deferred_results(Json::parse(R"({"results": 3})"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("invalid deferred_results payload: ")) << refused.error().display();
}

}  // namespace
}  // namespace quorvantis::agent
