#include "quorvantis/context/durable_projection.hpp"

#include <gtest/gtest.h>

#include "quorvantis/context/context_testing.hpp"

namespace quorvantis::context {
namespace {

using base::Json;
using test_support::make_tool_return;
using test_support::tool_call;
using test_support::user_prompt;

const Json kContentParts = Json::array({{{"kind", "data_url"}, {"data_url", "data:image/png;base64,AA=="}}});

model::ToolReturnPart media_tool_return(Json flag, bool in_private = true) {
  model::ToolReturnPart part = make_tool_return("c1", "view", "an image");
  part.metadata = {{"shown", true}};
  base::JsonObject& holder = in_private ? part.private_metadata : part.metadata;
  holder["quorvantis_geometry_bound_immutable_media"] = std::move(flag);
  part.private_metadata["quorvantis_tool_return_content_parts"] = kContentParts;
  part.private_metadata["other"] = 1;
  return part;
}

model::UserPromptPart media_prompt(std::vector<model::ContentPart> content, Json flag = true,
                                   Json origin = "tool_return_media") {
  model::UserPromptPart part;
  part.content = std::move(content);
  part.metadata = {{"quorvantis_geometry_bound_immutable_media", std::move(flag)},
                   {"quorvantis_context_origin", std::move(origin)}};
  return part;
}

const model::ContentPart kDataUrl = model::DataUrl{"data:image/png;base64,AA==", "image/png"};
const model::ContentPart kImageUrl = model::ImageUrl{"https://example.com/a.png"};

TEST(DurableProjection, ToolReturnLosesOnlyItsKeptContentParts) {
  struct Case {
    const char* name;
    model::ToolReturnPart part;
    bool keeps_parts;
  };
  const Case cases[] = {
      {"flag true", media_tool_return(true), false},
      {"flag as string", media_tool_return("true"), true},
      {"flag as number", media_tool_return(1), true},
      {"flag false", media_tool_return(false), true},
      {"flag in public metadata", media_tool_return(true, false), true},
  };
  for (const Case& c : cases) {
    model::ToolReturnPart part = c.part;
    project_tool_return_for_durable_evidence(part);
    EXPECT_EQ(part.private_metadata.contains("quorvantis_tool_return_content_parts"), c.keeps_parts) << c.name;
    EXPECT_EQ(part.private_metadata["other"], 1) << c.name;
    EXPECT_EQ(part.metadata, c.part.metadata) << c.name;
    EXPECT_EQ(part.content, c.part.content) << c.name;
  }
}

TEST(DurableProjection, MessageRule) {
  struct Case {
    const char* name;
    model::UserPromptPart part;
    bool removed;
  };
  const Case cases[] = {
      {"image url and data url", media_prompt({kImageUrl, kDataUrl}), true},
      {"image url only", media_prompt({kImageUrl}), false},
      {"another origin", media_prompt({kDataUrl}, true, "user"), false},
      {"origin not a string", media_prompt({kDataUrl}, true, 1), false},
      {"flag as string", media_prompt({kDataUrl}, "true"), false},
  };
  for (const Case& c : cases) {
    model::ModelRequest request;
    request.parts.push_back(model::SystemPromptPart{.text = "sys"});
    request.parts.push_back(c.part);
    request.parts.push_back(media_tool_return(true));
    request.parts.push_back(model::InstructionPart{.text = "do"});
    std::vector<model::ModelMessage> messages{request};
    project_messages(messages);
    const auto& parts = std::get<model::ModelRequest>(messages[0]).parts;
    ASSERT_EQ(parts.size(), c.removed ? 3u : 4u) << c.name;
    EXPECT_TRUE(std::holds_alternative<model::SystemPromptPart>(parts[0])) << c.name;
    const auto& projected_return = std::get<model::ToolReturnPart>(parts[c.removed ? 1 : 2]);
    EXPECT_FALSE(projected_return.private_metadata.contains("quorvantis_tool_return_content_parts")) << c.name;
  }
}

TEST(DurableProjection, EmptiedRequestStaysAndResponsesAreUntouched) {
  model::ModelRequest request;
  request.parts.push_back(media_prompt({kDataUrl}));
  model::ModelResponse response = model::ModelResponse::text("look");
  response.metadata = {{"quorvantis_geometry_bound_immutable_media", true},
                       {"quorvantis_context_origin", "tool_return_media"}};
  std::vector<model::ModelMessage> messages{request, response};
  project_messages(messages);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::get<model::ModelRequest>(messages[0]).parts.empty());
  EXPECT_EQ(std::get<model::ModelResponse>(messages[1]), response);
}

TEST(DurableProjection, RunStateCopyLeavesTheLiveStateAlone) {
  AgentRunState state;
  model::ModelRequest request;
  request.parts.push_back(media_tool_return(true));
  request.parts.push_back(media_prompt({kDataUrl}));
  state.message_history.push_back(request);
  state.pending_tool_returns = {media_tool_return(true)};
  state.pending_approval_tool_returns = {media_tool_return(true)};
  state.deferred_tool_returns = {media_tool_return(true)};
  state.pending_tool_calls = {tool_call("c1", "view")};
  state.latest_response = model::ModelResponse::text("r");

  const AgentRunState live = state;
  const AgentRunState projected = project_run_state(state);
  EXPECT_EQ(state, live);
  EXPECT_EQ(std::get<model::ModelRequest>(projected.message_history[0]).parts.size(), 1u);
  for (const auto* list :
       {&projected.pending_tool_returns, &projected.pending_approval_tool_returns, &projected.deferred_tool_returns}) {
    EXPECT_FALSE((*list)[0].private_metadata.contains("quorvantis_tool_return_content_parts"));
  }
  EXPECT_EQ(projected.pending_tool_calls, state.pending_tool_calls);
  EXPECT_EQ(projected.latest_response, state.latest_response);
}

TEST(DurableProjection, ResumableStateProjectsSubagentHistories) {
  model::ModelRequest request;
  request.parts.push_back(media_prompt({kDataUrl}));
  request.parts.push_back(user_prompt("keep"));
  ResumableState state;
  state.message_history = {request};
  state.subagent_history["sub"] = {request};
  state.pending_tool_returns = {media_tool_return(true)};
  project_resumable_state(state);
  EXPECT_EQ(std::get<model::ModelRequest>(state.message_history[0]).parts.size(), 1u);
  EXPECT_EQ(std::get<model::ModelRequest>(state.subagent_history["sub"][0]).parts.size(), 1u);
  EXPECT_FALSE(state.pending_tool_returns[0].private_metadata.contains("quorvantis_tool_return_content_parts"));
}

}  // namespace
}  // namespace quorvantis::context
