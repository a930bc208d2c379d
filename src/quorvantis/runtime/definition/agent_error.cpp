#include "quorvantis/runtime/definition/agent_error.hpp"

#include <array>

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"

namespace quorvantis::runtime {

namespace {

constexpr std::array<std::string_view, 13> kKindStrings = {
    "model_error",
    "capability_error",
    "cancelled",
    "capability_order_error",
    "structured_output_error",
    "dynamic_instruction_error",
    "output_retry_limit_exceeded",
    "tool_retry_limit_exceeded",
    "step_limit_exceeded",
    "usage_limit_exceeded",
    "execution_suspended",
    "executor_error",
    "tool_calls_require_tools",
};

constexpr std::string_view kToolCallsRequireTools = "tool calls require quorvantis-tools runtime support";

}  // namespace

AgentError AgentError::model(model::ModelError error) {
  AgentError out(Kind::model_error, {});
  out.detail_ = std::move(error);
  return out;
}

AgentError AgentError::capability_order(CapabilityOrderError error) {
  AgentError out(Kind::capability_order_error, {});
  out.detail_ = std::move(error);
  return out;
}

AgentError AgentError::output_retry_limit_exceeded(std::uint64_t retries) {
  AgentError out(Kind::output_retry_limit_exceeded, {});
  out.count_ = retries;
  return out;
}

AgentError AgentError::tool_retry_limit_exceeded(std::string tool_name, std::uint64_t max_retries) {
  AgentError out(Kind::tool_retry_limit_exceeded, std::move(tool_name));
  out.count_ = max_retries;
  return out;
}

AgentError AgentError::step_limit_exceeded(std::uint64_t steps) {
  AgentError out(Kind::step_limit_exceeded, {});
  out.count_ = steps;
  return out;
}

AgentError AgentError::usage_limit_exceeded(usage::UsageLimitError error) {
  AgentError out(Kind::usage_limit_exceeded, {});
  out.detail_ = std::move(error);
  return out;
}

AgentError AgentError::execution_suspended(core::AgentExecutionNode node, std::string message) {
  AgentError out(Kind::execution_suspended, std::move(message));
  out.node_ = node;
  return out;
}

AgentError AgentError::executor(context::AgentExecutorError error) {
  AgentError out(Kind::executor_error, {});
  out.detail_ = std::move(error);
  return out;
}

std::string AgentError::display() const {
  switch (kind_) {
    case Kind::model_error:
      return std::get<model::ModelError>(detail_).display();
    case Kind::capability_error:
      return "capability error: " + text_;
    case Kind::cancelled:
      return "agent run cancelled: " + text_;
    case Kind::capability_order_error:
      return std::get<CapabilityOrderError>(detail_).display();
    case Kind::structured_output_error:
      return "structured output error: " + text_;
    case Kind::dynamic_instruction_error:
      return "dynamic instruction error: " + text_;
    case Kind::output_retry_limit_exceeded:
      return fmt::format("output retry limit exceeded after {} retries", count_);
    case Kind::tool_retry_limit_exceeded:
      return fmt::format("tool {} exceeded max retries count of {}", base::debug_quote(text_), count_);
    case Kind::step_limit_exceeded:
      return fmt::format("step limit exceeded after {} steps", count_);
    case Kind::usage_limit_exceeded:
      return std::get<usage::UsageLimitError>(detail_).display();
    case Kind::execution_suspended:
      return fmt::format("agent execution suspended at {}: {}", execution_node_debug_name(node_), text_);
    case Kind::executor_error:
      return std::get<context::AgentExecutorError>(detail_).display();
    case Kind::tool_calls_require_tools:
      return std::string(kToolCallsRequireTools);
  }
  return {};
}

std::string AgentError::public_message() const {
  switch (kind_) {
    case Kind::model_error:
      return std::get<model::ModelError>(detail_).public_message();
    case Kind::capability_error:
      return "agent capability failed";
    case Kind::cancelled:
      return "agent run cancelled";
    case Kind::capability_order_error:
      return "agent capability ordering failed";
    case Kind::structured_output_error:
      return "structured output could not be processed";
    case Kind::dynamic_instruction_error:
      return "dynamic instruction generation failed";
    case Kind::output_retry_limit_exceeded:
      return fmt::format("output retry limit exceeded after {} retries", count_);
    case Kind::tool_retry_limit_exceeded:
      return fmt::format("tool retry limit exceeded after {} retries", count_);
    case Kind::step_limit_exceeded:
      return fmt::format("step limit exceeded after {} steps", count_);
    case Kind::usage_limit_exceeded:
      return "usage limit exceeded";
    case Kind::execution_suspended:
      return "agent execution suspended";
    case Kind::executor_error:
      return "agent executor failed";
    case Kind::tool_calls_require_tools:
      return std::string(kToolCallsRequireTools);
  }
  return {};
}

std::string_view agent_error_kind(const AgentError& error) {
  return kKindStrings[static_cast<std::size_t>(error.kind())];
}

std::string agent_error_public_message(const AgentError& error) { return error.public_message(); }

std::string_view execution_node_debug_name(core::AgentExecutionNode node) {
  using N = core::AgentExecutionNode;
  switch (node) {
    case N::run_start:
      return "RunStart";
    case N::prepare_model_request:
      return "PrepareModelRequest";
    case N::before_model_request:
      return "BeforeModelRequest";
    case N::model_response:
      return "ModelResponse";
    case N::tool_call:
      return "ToolCall";
    case N::tool_return:
      return "ToolReturn";
    case N::validate_output:
      return "ValidateOutput";
    case N::run_complete:
      return "RunComplete";
    case N::run_failed:
      return "RunFailed";
  }
  return {};
}

}  // namespace quorvantis::runtime
