#include "quorvantis/runtime/definition/agent_error.hpp"

#include <gtest/gtest.h>

#include "quorvantis/runtime/vocabulary/agent_input.hpp"

namespace quorvantis::runtime {
namespace {

TEST(AgentError, ThirteenKindsWithTheirThreeTexts) {
  const auto model_error = model::ModelError::transport("connection reset by peer");
  const auto usage_error = usage::UsageLimitError::tool_calls_limit_exceeded(3, 4);
  struct Case {
    AgentError error;
    std::string_view kind;
    std::string display;
    std::string public_message;
  };
  const std::vector<Case> cases = {
      {AgentError::model(model_error), "model_error", model_error.display(), model_error.public_message()},
      {AgentError::capability("boom"), "capability_error", "capability error: boom", "agent capability failed"},
      {AgentError::cancelled("user stop"), "cancelled", "agent run cancelled: user stop", "agent run cancelled"},
      {AgentError::capability_order(CapabilityOrderError::duplicate_id("x")), "capability_order_error",
       "capability id 'x' is duplicated", "agent capability ordering failed"},
      {AgentError::structured_output("bad"), "structured_output_error", "structured output error: bad",
       "structured output could not be processed"},
      {AgentError::dynamic_instruction("nope"), "dynamic_instruction_error", "dynamic instruction error: nope",
       "dynamic instruction generation failed"},
      {AgentError::output_retry_limit_exceeded(2), "output_retry_limit_exceeded",
       "output retry limit exceeded after 2 retries", "output retry limit exceeded after 2 retries"},
      {AgentError::tool_retry_limit_exceeded("tool_search", 3), "tool_retry_limit_exceeded",
       "tool \"tool_search\" exceeded max retries count of 3", "tool retry limit exceeded after 3 retries"},
      {AgentError::tool_retry_limit_exceeded("a\"b\\c\n", 1), "tool_retry_limit_exceeded",
       "tool \"a\\\"b\\\\c\\n\" exceeded max retries count of 1", "tool retry limit exceeded after 1 retries"},
      {AgentError::step_limit_exceeded(7), "step_limit_exceeded", "step limit exceeded after 7 steps",
       "step limit exceeded after 7 steps"},
      {AgentError::usage_limit_exceeded(usage_error), "usage_limit_exceeded", usage_error.display(),
       "usage limit exceeded"},
      {AgentError::execution_suspended(core::AgentExecutionNode::tool_call, "host took over"), "execution_suspended",
       "agent execution suspended at ToolCall: host took over", "agent execution suspended"},
      {AgentError::executor(context::AgentExecutorError("disk full")), "executor_error",
       "executor failed: disk full", "agent executor failed"},
      {AgentError::tool_calls_require_tools(), "tool_calls_require_tools",
       "tool calls require quorvantis-tools runtime support", "tool calls require quorvantis-tools runtime support"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_error_kind(c.error), c.kind);
    EXPECT_EQ(c.error.display(), c.display) << c.kind;
    EXPECT_EQ(agent_error_public_message(c.error), c.public_message) << c.kind;
  }
  EXPECT_EQ(usage_error.display(), "the next tool call(s) would exceed the tool_calls_limit of 3 (tool_calls=4)");
}

TEST(AgentError, SuspensionShowsEveryNodeByItsDebugName) {
  using N = core::AgentExecutionNode;
  const std::vector<std::pair<N, std::string_view>> nodes = {
      {N::run_start, "RunStart"},         {N::prepare_model_request, "PrepareModelRequest"},
      {N::before_model_request, "BeforeModelRequest"}, {N::model_response, "ModelResponse"},
      {N::tool_call, "ToolCall"},         {N::tool_return, "ToolReturn"},
      {N::validate_output, "ValidateOutput"}, {N::run_complete, "RunComplete"},
      {N::run_failed, "RunFailed"},
  };
  for (const auto& [node, name] : nodes) {
    EXPECT_EQ(AgentError::execution_suspended(node, "m").display(),
              "agent execution suspended at " + std::string(name) + ": m");
  }
}

model::ContentPart text(std::string value) { return model::TextContent{std::move(value)}; }
model::ContentPart image() { return model::ImageUrl{"https://example.test/a.png"}; }

TEST(AgentInput, TextProjectionAndPromptText) {
  struct Case {
    std::vector<model::ContentPart> parts;
    std::string projection;
    std::optional<std::string> prompt;
  };
  const std::vector<Case> cases = {
      {{text("hello there")}, "hello there", "hello there"},
      {{text("a"), image(), text(""), text("b")}, "a\n\nb", "a\n\nb"},
      {{image()}, "", std::nullopt},
      {{}, "", std::nullopt},
      {{text("   "), image(), text("  x  ")}, "   \n  x  ", "x"},
      {{text("x"), text("y")}, "x\ny", "x\n\ny"},
      {{text(" \n\t "), image()}, " \n\t ", std::nullopt},
  };
  for (const auto& c : cases) {
    const AgentInput input{c.parts};
    EXPECT_EQ(input.text_projection(), c.projection);
    EXPECT_EQ(user_prompt_text(c.parts), c.prompt) << c.projection;
  }
  EXPECT_EQ(AgentInput::text("hi"), AgentInput{{text("hi")}});
  EXPECT_EQ(AgentInput::from(std::string_view("hi")).text_projection(), "hi");
}

}  // namespace
}  // namespace quorvantis::runtime
