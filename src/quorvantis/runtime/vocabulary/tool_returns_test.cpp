#include "quorvantis/runtime/vocabulary/tool_returns.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"

namespace quorvantis::runtime {
namespace {

model::ToolReturnPart result(base::JsonObject metadata, base::Json content = base::Json(), bool is_error = false) {
  model::ToolReturnPart part;
  part.tool_call_id = "c1";
  part.name = "shot";
  part.metadata = std::move(metadata);
  part.content = std::move(content);
  part.is_error = is_error;
  return part;
}

TEST(ToolReturns, RetryAndSuccessLookups) {
  struct Case {
    model::ToolReturnPart part;
    bool retryable;
    bool successful;
  };
  const std::vector<Case> cases = {
      {result({{"runtime_retryable", "yes"}}, {{"runtime_retryable", true}}), true, true},
      {result({{"runtime_retryable", false}}, {{"runtime_retryable", true}}), false, true},
      {result({}, "runtime_retryable"), false, true},
      {result({}, base::Json::array({true})), false, true},
      {result({{"success", true}}, {}, true), false, false},
      {result({{"success", false}}), false, false},
      {result({{"success", 0}}, {{"success", false}}), false, false},
      {result({}, {{"success", true}}), false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(is_tool_retry_return(cases[i].part), cases[i].retryable) << i;
    EXPECT_EQ(is_successful_tool_return(cases[i].part), cases[i].successful) << i;
  }
}

TEST(ToolReturns, ControlFlowIsReadFromMetadataOnly) {
  struct Case {
    base::Json value;
    std::optional<std::string> read;
    int approvals;
    int deferred;
  };
  const std::vector<Case> cases = {
      {"approval_required", "approval_required", 1, 0},
      {"call_deferred", "call_deferred", 0, 1},
      {"Approval_Required", "Approval_Required", 0, 0},
      {true, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto part = result({{"control_flow", c.value}});
    auto read = tool_return_control_flow(part);
    EXPECT_EQ(read ? std::optional<std::string>(*read) : std::nullopt, c.read);
    context::AgentRunState state;
    record_tool_control_flow(state, part);
    EXPECT_EQ(state.pending_approval_tool_returns.size(), c.approvals);
    EXPECT_EQ(state.deferred_tool_returns.size(), c.deferred);
  }
  EXPECT_FALSE(tool_return_control_flow(result({}, {{"control_flow", "call_deferred"}})));
}

TEST(ToolReturns, MarkRetryReplaces) {
  auto part = result({{"retry", 1}});
  mark_tool_retry_return(part, 2, 3);
  EXPECT_EQ(base::Json(part.metadata).dump(), R"({"max_retries":3,"retry":2})");
}

base::JsonObject media(base::Json parts, std::optional<base::Json> prompt = std::nullopt,
                       std::optional<bool> geometry_bound = std::nullopt) {
  base::JsonObject out{{"quorvantis_tool_return_content_parts", std::move(parts)}};
  if (prompt) out["quorvantis_tool_return_prompt"] = *prompt;
  if (geometry_bound) out["quorvantis_geometry_bound_immutable_media"] = *geometry_bound;
  return out;
}

const base::Json kImage = base::Json::array({{{"kind", "image_url"}, {"url", "https://x.test/a.png"}}});

TEST(ToolReturns, MediaPrompt) {
  struct Case {
    base::JsonObject private_metadata;
    std::optional<std::string> golden;
  };
  const std::vector<Case> cases = {
      {media(kImage, "   "),
       R"({"content":[{"kind":"text","text":"Tool shot returned provider-native media content."},)"
       R"({"kind":"image_url","url":"https://x.test/a.png"}],"metadata":{"quorvantis_context_origin":)"
       R"("tool_return_media","tool_call_id":"c1","tool_name":"shot"}})"},
      {media(kImage, " look\n", true),
       R"({"content":[{"kind":"text","text":" look\n"},{"kind":"image_url","url":"https://x.test/a.png"}],)"
       R"("metadata":{"quorvantis_context_origin":"tool_return_media",)"
       R"("quorvantis_geometry_bound_immutable_media":true,"tool_call_id":"c1","tool_name":"shot"}})"},
      {media(kImage, std::nullopt, false),
       R"({"content":[{"kind":"text","text":"Tool shot returned provider-native media content."},)"
       R"({"kind":"image_url","url":"https://x.test/a.png"}],"metadata":{"quorvantis_context_origin":)"
       R"("tool_return_media","tool_call_id":"c1","tool_name":"shot"}})"},
      {media(base::Json::object(), "p"), std::nullopt},
      {media(base::Json::array({{{"kind", "nope"}}}), "p"), std::nullopt},
      {media(base::Json::array(), "p"), std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto part = result({});
    part.private_metadata = cases[i].private_metadata;
    auto prompt = tool_return_media_prompt(part);
    EXPECT_EQ(prompt ? std::optional<std::string>(base::to_json_text(*prompt)) : std::nullopt, cases[i].golden) << i;
  }
}

TEST(ToolReturns, GeometryBoundChildMedia) {
  EXPECT_FALSE(geometry_bound_child_media(media(kImage, std::nullopt, true)));
  EXPECT_FALSE(geometry_bound_child_media(media(kImage, "p", false)));
  const auto child = geometry_bound_child_media(media(kImage, 7, true));
  ASSERT_TRUE(child);
  EXPECT_EQ(*child, media(kImage, 7, true));
}

model::ToolCallPart call(std::string id, std::string name) { return {std::move(id), std::move(name), {}}; }

TEST(ToolReturns, RepairAnswersEveryPendingCall) {
  context::AgentRunState state;
  state.run_id = core::RunId("run_1");
  state.conversation_id = core::ConversationId("conv_1");
  state.pending_tool_calls = {call("a", "shot"), call("b", "grep")};
  auto returned = result({});
  returned.tool_call_id = "a";
  returned.private_metadata = media(kImage, "see");
  state.pending_tool_returns = {returned};
  state.pending_approval_tool_returns = {result({})};

  preserve_pending_tool_returns_for_resume(state);
  ASSERT_EQ(state.message_history.size(), 1u);
  const auto& request = std::get<model::ModelRequest>(state.message_history[0]);
  ASSERT_EQ(request.parts.size(), 3u);
  EXPECT_EQ(std::get<model::ToolReturnPart>(request.parts[0]), returned);
  EXPECT_TRUE(std::holds_alternative<model::UserPromptPart>(request.parts[1]));
  EXPECT_EQ(base::to_json_text(std::get<model::ToolReturnPart>(request.parts[2])),
            R"({"tool_call_id":"b","name":"grep","content":{"error":"tool_call_interrupted",)"
            R"("message":"run failed before tool return was recorded"},"is_error":true,)"
            R"("metadata":{"quorvantis.repaired_dangling_tool_call":true,"reason":"run_failed_before_tool_return"}})");
  EXPECT_EQ(request.run_id, core::RunId("run_1"));
  EXPECT_EQ(request.conversation_id, core::ConversationId("conv_1"));
  EXPECT_FALSE(request.timestamp);
  EXPECT_EQ(base::Json(request.metadata).dump(), R"({"quorvantis.failed.pending_tool_returns":true})");
  EXPECT_TRUE(state.pending_tool_calls.empty());
  EXPECT_TRUE(state.pending_tool_returns.empty());
  EXPECT_EQ(state.pending_approval_tool_returns.size(), 1u);

  // Only calls: one made-up result each, in call order. Nothing pending: no new entry.
  context::AgentRunState calls_only;
  calls_only.pending_tool_calls = {call("x", "t1"), call("y", "t2")};
  preserve_pending_tool_returns_for_resume(calls_only);
  const auto& repaired = std::get<model::ModelRequest>(calls_only.message_history.at(0));
  ASSERT_EQ(repaired.parts.size(), 2u);
  EXPECT_EQ(std::get<model::ToolReturnPart>(repaired.parts[0]).tool_call_id, "x");
  EXPECT_EQ(std::get<model::ToolReturnPart>(repaired.parts[1]).tool_call_id, "y");
  context::AgentRunState idle;
  preserve_pending_tool_returns_for_resume(idle);
  EXPECT_TRUE(idle.message_history.empty());
}

}  // namespace
}  // namespace quorvantis::runtime
