#include "quorvantis/context/subagent_context.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/context/context_testing.hpp"

namespace quorvantis::context {
namespace {

using test_support::kStart;

model::ModelMessage user_text(std::string text) {
  model::ModelRequest request;
  request.parts.emplace_back(model::UserPromptPart{.content = {model::TextContent{std::move(text)}}});
  return request;
}

model::ModelMessage calls(std::vector<std::pair<std::string, std::string>> id_and_name) {
  model::ModelResponse response;
  for (auto& [id, name] : id_and_name) response.parts.emplace_back(model::ToolCallPart{.id = id, .name = name});
  return response;
}

model::ModelMessage answers(std::vector<model::ModelRequestPart> parts) {
  model::ModelRequest request;
  request.parts = std::move(parts);
  return request;
}

model::ToolReturnPart search_return(std::string id) {
  return model::ToolReturnPart{.tool_call_id = std::move(id), .name = "search", .content = "ok"};
}

std::vector<std::string> event_kinds(const AgentContext& context) {
  std::vector<std::string> kinds;
  for (const auto& event : context.events.events) kinds.push_back(event->kind);
  return kinds;
}

struct SubagentTest : ::testing::Test {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kStart);
  AgentContext parent{core::AgentId("main"), clock};
};

TEST_F(SubagentTest, DerivedChildHasItsOwnIdentityAndTheParentsState) {
  parent.prepare_new_run();
  parent.set_session_id(core::SessionId("session-1"));
  parent.message_history.push_back(user_text("parent conversation"));
  parent.subagent_history["worker"] = {user_text("earlier worker conversation")};
  parent.user_prompts = std::vector<model::ContentPart>{model::TextContent{"hi"}};
  parent.previous_assistant_response_reference = "resp-1";
  parent.steering_messages = {"steer"};
  parent.handoff_message = "handoff";
  parent.parent_task_id = "7";
  parent.runtime.tool_id_wrapper.upsert_tool_call_id("call_abc");
  parent.runtime.agent_scoped_names = {"scoped"};
  parent.notes.notes["plan"] = "a";
  parent.security.shell_review = ShellReviewConfig{};
  parent.compact_call_depth = 1;
  parent.context_restored = true;
  clock->advance(std::chrono::seconds(3));

  AgentContext child = subagent_context_with_agent_id(parent, "Worker", "worker").context;

  EXPECT_EQ(child.agent_id.str(), "worker");
  EXPECT_FALSE(child.run_id);
  EXPECT_EQ(child.parent_run_id, parent.run_id);
  EXPECT_FALSE(child.parent_task_id);
  ASSERT_EQ(child.message_history.size(), 1u);
  EXPECT_EQ(child.message_history[0], user_text("earlier worker conversation"));
  EXPECT_FALSE(child.user_prompts);
  EXPECT_FALSE(child.previous_assistant_response_reference);
  EXPECT_TRUE(child.steering_messages.empty());
  EXPECT_FALSE(child.handoff_message);
  EXPECT_TRUE(child.runtime.tool_id_wrapper.id_map.empty());
  EXPECT_TRUE(child.runtime.agent_scoped_names.empty());
  EXPECT_EQ(child.started_at, kStart + std::chrono::seconds(3));
  EXPECT_FALSE(child.finished_at);
  EXPECT_EQ(child.security, parent.security);
  // The compaction state is carried as every other member the derivation does not reset.
  EXPECT_EQ(child.compact_call_depth, 1u);
  EXPECT_TRUE(child.context_restored);
  EXPECT_EQ(child.conversation_id, parent.conversation_id);
  EXPECT_EQ(child.session_id, parent.session_id);
  EXPECT_EQ(child.notes, parent.notes);
  EXPECT_EQ(child.metadata, (base::JsonObject{{"agent_name", "Worker"},
                                              {"parent_agent_id", "main"},
                                              {"parent_run_id", parent.run_id->str()}}));
  EXPECT_EQ(child.agent_registry.at("main"), AgentInfo("main", "main"));
  EXPECT_EQ(child.agent_registry.at("worker"), AgentInfo("worker", "Worker").with_parent_agent_id("main"));
  EXPECT_TRUE(child.message_bus.is_subscribed("worker"));
  EXPECT_TRUE(child.is_subagent_context());

  // The parent is untouched.
  EXPECT_EQ(parent.agent_id.str(), "main");
  EXPECT_EQ(parent.message_history.size(), 1u);
  EXPECT_FALSE(parent.agent_registry.contains("worker"));
  EXPECT_FALSE(parent.message_bus.is_subscribed("worker"));
}

TEST_F(SubagentTest, ChildOfAParentWithoutARunHasNoParentRun) {
  AgentContext child = subagent_context_with_agent_id(parent, "Worker", "worker").context;
  EXPECT_FALSE(child.parent_run_id);
  EXPECT_TRUE(child.metadata.contains("parent_agent_id"));
  EXPECT_TRUE(child.metadata.contains("agent_name"));
  EXPECT_FALSE(child.metadata.contains("parent_run_id"));
  EXPECT_TRUE(child.message_history.empty());
  EXPECT_TRUE(child.is_subagent_context());
}

TEST_F(SubagentTest, AbsorbMergesWhatTheChildAddedAndKeepsWhatTheParentGained) {
  parent.notes.notes["shared"] = "parent";
  parent.usage.input_tokens = 100;
  parent.publish_event(core::AgentEvent("before", nullptr));
  SubagentContext derived = subagent_context_with_agent_id(parent, "Worker", "worker");
  AgentContext& child = derived.context;

  // The child works...
  child.message_history = {user_text("task"), model::ModelResponse::text("done")};
  child.usage.input_tokens += 30;
  child.notes.notes["child"] = "found";
  child.tool_state.tasks.create("child task", "");
  child.state.set("child.domain", base::Json(1));
  child.publish_event(core::AgentEvent("child_1", nullptr));
  child.publish_event(core::AgentEvent("child_2", nullptr));
  child.send_message(BusMessage::text("result", "worker").with_target("main"));
  // ...while the parent moves on.
  parent.usage.input_tokens += 5;
  parent.notes.notes["parent"] = "meanwhile";
  parent.publish_event(core::AgentEvent("meanwhile", nullptr));

  absorb_subagent_context(parent, derived);

  EXPECT_EQ(parent.usage.input_tokens, 135u);
  EXPECT_EQ(parent.notes.notes, (std::map<std::string, std::string, std::less<>>{
                                    {"child", "found"}, {"parent", "meanwhile"}, {"shared", "parent"}}));
  ASSERT_NE(parent.tool_state.tasks.get("1"), nullptr);
  EXPECT_EQ(parent.tool_state.tasks.get("1")->subject, "child task");
  EXPECT_EQ(*parent.state.get("child.domain"), base::Json(1));
  EXPECT_EQ(event_kinds(parent), (std::vector<std::string>{"before", "meanwhile", "child_1", "child_2"}));
  EXPECT_EQ(parent.agent_registry.at("worker").parent_agent_id, "main");
  ASSERT_EQ(parent.consume_messages_for("main").size(), 1u);
  EXPECT_TRUE(parent.message_bus.is_subscribed("worker"));
  EXPECT_EQ(parent.subagent_history.at("worker"), child.message_history);
  // The parent's own conversation and identity stay.
  EXPECT_TRUE(parent.message_history.empty());
  EXPECT_EQ(parent.agent_id.str(), "main");

  // Deriving the same agent again resumes the absorbed conversation.
  AgentContext again = subagent_context_with_agent_id(parent, "Worker", "worker").context;
  EXPECT_EQ(again.message_history, child.message_history);
}

TEST_F(SubagentTest, AbsorbAdoptsOnlyGrandchildHistoriesTheParentDoesNotKnow) {
  parent.subagent_history["known"] = {user_text("parent's copy")};
  SubagentContext derived = subagent_context_with_agent_id(parent, "Worker", "worker");
  derived.context.subagent_history["known"] = {user_text("child's copy")};
  derived.context.subagent_history["grandchild"] = {user_text("grandchild")};

  absorb_subagent_context(parent, derived);

  EXPECT_EQ(parent.subagent_history.at("known")[0], user_text("parent's copy"));
  EXPECT_EQ(parent.subagent_history.at("grandchild")[0], user_text("grandchild"));
  EXPECT_TRUE(parent.subagent_history.at("worker").empty());
}

TEST_F(SubagentTest, RepairAnswersOpenCallsInOneTrailingRequest) {
  parent.run_id = core::RunId("run-1");
  parent.conversation_id = core::ConversationId("conv-1");
  parent.message_history = {user_text("go"), calls({{"c1", "search"}, {"c2", "fetch"}}),
                            answers({search_return("c1")})};

  EXPECT_EQ(repair_dangling_tool_calls(parent, "run failed"), 1u);

  ASSERT_EQ(parent.message_history.size(), 4u);
  EXPECT_EQ(base::to_json_text(parent.message_history.back()),
            R"({"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"c2","name":"fetch",)"
            R"("content":{"error":"tool_call_interrupted","message":"run failed"},"is_error":true,)"
            R"("metadata":{"quorvantis.repaired_dangling_tool_call":true,"reason":"run failed"}}],)"
            R"("timestamp":"2026-01-02T03:04:05Z","run_id":"run-1","conversation_id":"conv-1",)"
            R"("metadata":{"quorvantis.repaired_dangling_tool_calls":true}})");
}

TEST_F(SubagentTest, RepairCountsEveryKindOfOpenCall) {
  model::ModelResponse provider_call;
  provider_call.parts.emplace_back(model::ProviderToolCallPart{.call = {.id = "p1", .name = "native"}});
  struct Case {
    const char* name;
    std::vector<model::ModelMessage> history;
    std::vector<std::string> repaired;
  };
  const Case cases[] = {
      {"all answered", {calls({{"c1", "a"}}), answers({search_return("c1")})}, {}},
      {"empty history", {}, {}},
      {"retry prompt only",
       {calls({{"c1", "a"}}), answers({model::RetryPromptPart{.text = "again", .tool_call_id = "c1"}})},
       {"c1"}},
      {"provider call", {provider_call}, {"p1"}},
      {"in order of appearance", {calls({{"c2", "b"}}), calls({{"c1", "a"}, {"c3", "c"}}),
                                  answers({search_return("c3")})}, {"c2", "c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentContext context;
    context.message_history = c.history;
    EXPECT_EQ(repair_dangling_tool_calls(context, "stopped"), c.repaired.size());
    if (c.repaired.empty()) {
      EXPECT_EQ(context.message_history, c.history);
      continue;
    }
    ASSERT_EQ(context.message_history.size(), c.history.size() + 1);
    std::vector<std::string> ids;
    for (const auto& part : std::get<model::ModelRequest>(context.message_history.back()).parts) {
      ids.push_back(std::get<model::ToolReturnPart>(part).tool_call_id);
    }
    EXPECT_EQ(ids, c.repaired);
  }
}

}  // namespace
}  // namespace quorvantis::context
