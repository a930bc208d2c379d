#include "quorvantis/context/run_state.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "quorvantis/context/context_testing.hpp"
#include "quorvantis/context/durable_projection.hpp"
#include "quorvantis/core/protocol.hpp"

namespace quorvantis::context {
namespace {

using base::Json;
using test_support::kMax;
using test_support::make_tool_return;
using test_support::tool_call;
using test_support::user_prompt;

AgentRunState run_state() {
  AgentRunState state;
  state.run_id = core::RunId("run_1");
  state.conversation_id = core::ConversationId("conv_1");
  return state;
}

model::ModelRequest user_request(std::string text) {
  model::ModelRequest request;
  request.parts.push_back(user_prompt(std::move(text)));
  return request;
}

model::ToolReturnPart geometry_bound_return(std::string id) {
  model::ToolReturnPart tool_return = make_tool_return(std::move(id), "view", "image");
  tool_return.private_metadata = {{"quorvantis_geometry_bound_immutable_media", true},
                                  {"quorvantis_tool_return_content_parts", Json::array({1, 2})}};
  return tool_return;
}

TEST(AgentRunState, JsonWritesRequiredMembersAlways) {
  AgentRunState state = run_state();
  EXPECT_EQ(base::to_json_text(state),
            R"({"run_id":"run_1","conversation_id":"conv_1","message_history":[],)"
            R"("usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,)"
            R"("output_tokens":0,"total_tokens":0,"tool_calls":0},"run_step":0,"status":"starting"})");
  auto back = base::from_json_text<AgentRunState>(base::to_json_text(state));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);
}

TEST(AgentRunState, ReaderRequiresItsCoreMembers) {
  const Json full = base::to_json(run_state());
  for (const char* key : {"run_id", "conversation_id", "message_history", "usage", "run_step", "status"}) {
    Json missing = full;
    missing.erase(key);
    auto read = base::from_json<AgentRunState>(missing);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error().message, fmt::format("missing field `{}`", key));
  }
  Json wrong = full;
  wrong["status"] = "Running";
  auto read = base::from_json<AgentRunState>(wrong);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("unknown variant `Running`")) << read.error().message;

  Json nulls = full;
  nulls["output"] = nullptr;
  nulls["latest_response"] = nullptr;
  nulls["parent_run_id"] = nullptr;
  nulls["extra_key"] = 1;
  EXPECT_TRUE(base::from_json<AgentRunState>(nulls));
}

TEST(AgentRunState, ApplyModelResponseFillsIdsAndAddsUsage) {
  base::ManualClock clock(base::Timestamp{} + std::chrono::seconds(42));
  AgentRunState state = run_state();
  state.usage.output_tokens = kMax - 1;
  model::ModelResponse response = model::ModelResponse::text("hi");
  response.usage.output_tokens = 5;
  response.usage.requests = 1;
  state.apply_model_response(response, clock);
  state.apply_model_response(response, clock);

  ASSERT_EQ(state.message_history.size(), 2u);
  const auto& recorded = std::get<model::ModelResponse>(state.message_history.back());
  EXPECT_EQ(recorded.run_id, core::RunId("run_1"));
  EXPECT_EQ(recorded.conversation_id, core::ConversationId("conv_1"));
  EXPECT_EQ(recorded.timestamp, clock.now());
  EXPECT_EQ(state.latest_response, recorded);
  EXPECT_EQ(state.usage.output_tokens, kMax);
  EXPECT_EQ(state.usage.requests, 2u);

  model::ModelResponse own = model::ModelResponse::text("own");
  own.run_id = core::RunId("run_other");
  own.conversation_id = core::ConversationId("conv_other");
  own.timestamp = base::Timestamp{};
  state.apply_model_response(own, clock);
  EXPECT_EQ(state.latest_response, own);
}

TEST(AgentRunState, ReplaceLatestResponse) {
  AgentRunState state = run_state();
  state.apply_model_response(model::ModelResponse::text("first"));
  const auto usage_before = state.usage;
  state.replace_latest_response(model::ModelResponse::text("fixed"));
  EXPECT_EQ(std::get<model::ModelResponse>(state.message_history.back()), model::ModelResponse::text("fixed"));
  EXPECT_EQ(state.usage, usage_before);

  state.message_history.push_back(user_request("next"));
  state.replace_latest_response(model::ModelResponse::text("again"));
  ASSERT_EQ(state.message_history.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<model::ModelRequest>(state.message_history.back()));
  EXPECT_EQ(state.latest_response, model::ModelResponse::text("again"));

  AgentRunState empty = run_state();
  empty.replace_latest_response(model::ModelResponse::text("x"));
  EXPECT_TRUE(empty.message_history.empty());
  EXPECT_TRUE(empty.latest_response);
}

TEST(AgentResumeEvidence, SummarisesTheRunState) {
  AgentRunState state = run_state();
  state.run_step = 7;
  state.status = core::RunLifecycle::running;
  state.usage.input_tokens = 3;
  state.message_history = {user_request("a"), model::ModelResponse::text("b"), user_request("c")};
  state.pending_tool_calls = {tool_call("c1", "t"), tool_call("c2", "t")};
  state.pending_approval_tool_returns = {geometry_bound_return("a1")};
  state.deferred_tool_returns = {geometry_bound_return("d1"), geometry_bound_return("d2")};
  state.metadata = {{"context_revision", ""}, {"environment_ref", 12}};

  const auto evidence = AgentResumeEvidence::create(core::AgentExecutionNode::tool_call, state);
  EXPECT_EQ(base::to_json_text(evidence),
            R"({"node":"tool_call","status":"running","run_step":7,"cursor":{"model_request_attempt":7,)"
            R"("tool_call_batch_id":"tool_batch_7","output_validation_attempt":0,"message_cursor":3},)"
            R"("usage":{"requests":0,"input_tokens":3,"cache_write_tokens":0,"cache_read_tokens":0,)"
            R"("output_tokens":0,"total_tokens":0,"tool_calls":0},"context_revision":"",)"
            R"("pending_approval_count":1,"deferred_tool_count":2})");

  state.pending_tool_calls.clear();
  state.metadata = {{"context_revision", 5}, {"environment_ref", "env_1"}};
  const auto calm = AgentResumeEvidence::create(core::AgentExecutionNode::model_response, state);
  EXPECT_FALSE(calm.cursor.tool_call_batch_id);
  EXPECT_FALSE(calm.context_revision);
  EXPECT_EQ(calm.environment_ref, "env_1");
}

TEST(AgentResumeEvidence, ReaderRequiresCountsAndDefaultsTheRest) {
  const Json full = base::to_json(AgentResumeEvidence::create(core::AgentExecutionNode::run_start, run_state()));
  for (const char* key : {"node", "cursor", "pending_approval_count", "deferred_tool_count"}) {
    Json missing = full;
    missing.erase(key);
    EXPECT_EQ(base::from_json<AgentResumeEvidence>(missing).error().message,
              fmt::format("missing field `{}`", key));
  }
  Json with_trace = full;
  with_trace["trace_context"] = {{"trace_id", "t"}};
  auto read = base::from_json<AgentResumeEvidence>(with_trace);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->trace_context.trace_id, "t");
  EXPECT_TRUE(base::to_json(*read).contains("trace_context"));
}

TEST(AgentCheckpoint, ProjectsTheStateAndDrawsFreshIds) {
  AgentRunState state = run_state();
  state.run_step = 2;
  state.pending_tool_returns = {geometry_bound_return("p1")};
  state.pending_tool_calls = {tool_call("c1", "t")};

  const auto first = AgentCheckpoint::create(core::AgentExecutionNode::tool_return, state);
  const auto second = AgentCheckpoint::create(core::AgentExecutionNode::tool_return, state);
  EXPECT_TRUE(first.checkpoint_id.str().starts_with("ckpt_"));
  EXPECT_NE(first.checkpoint_id, second.checkpoint_id);
  EXPECT_EQ(first.resume, second.resume);
  EXPECT_EQ(first.run_id, state.run_id);
  EXPECT_EQ(first.conversation_id, state.conversation_id);
  EXPECT_EQ(first.run_step, 2u);
  EXPECT_EQ(first.node, core::AgentExecutionNode::tool_return);
  EXPECT_EQ(first.state, project_run_state(state));
  EXPECT_FALSE(first.state.pending_tool_returns[0].private_metadata.contains("quorvantis_tool_return_content_parts"));
  EXPECT_TRUE(state.pending_tool_returns[0].private_metadata.contains("quorvantis_tool_return_content_parts"));
  EXPECT_EQ(first.resume.cursor.tool_call_batch_id, "tool_batch_2");
  EXPECT_TRUE(first.metadata.empty());
}

TEST(AgentCheckpoint, VersionedEnvelope) {
  const auto checkpoint = AgentCheckpoint::create(core::AgentExecutionNode::run_complete, run_state());
  const std::string text = core::to_versioned_json(checkpoint);
  EXPECT_TRUE(text.starts_with(R"({"schema":"quorvantis.runtime.checkpoint","version":1,"payload":{"checkpoint_id":)"));
  auto back = core::from_versioned_json<AgentCheckpoint>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, checkpoint);

  const std::string payload = base::to_json_text(checkpoint);
  auto bare = core::from_versioned_json<AgentCheckpoint>(payload);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, checkpoint);

  auto v2 = core::from_versioned_json<AgentCheckpoint>(
      R"({"schema":"quorvantis.runtime.checkpoint","version":2,"payload":)" + payload + "}");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().display(),
            "unsupported quorvantis.runtime.checkpoint version 2; supported version is 1");
}

}  // namespace
}  // namespace quorvantis::context
