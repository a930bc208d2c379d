#pragma once
// Why a run failed. Every error has three renderings: a machine kind string (`agent_error_kind`),
// a detailed message (`display`) and a public message that names no internal detail
// (`public_message`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvantis/context/executor_error.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/runtime/capabilities/capability_order_error.hpp"
#include "quorvantis/usage/limits.hpp"

namespace quorvantis::runtime {

class AgentError {
 public:
  // The order is part of the contract: kind strings and messages are indexed by it.
  enum class Kind : std::uint8_t {
    model_error,
    capability_error,
    cancelled,
    capability_order_error,
    structured_output_error,
    dynamic_instruction_error,
    output_retry_limit_exceeded,
    tool_retry_limit_exceeded,
    step_limit_exceeded,
    usage_limit_exceeded,
    execution_suspended,
    executor_error,
    tool_calls_require_tools,
  };

  static AgentError model(model::ModelError error);
  static AgentError capability(std::string message) { return {Kind::capability_error, std::move(message)}; }
  static AgentError cancelled(std::string reason) { return {Kind::cancelled, std::move(reason)}; }
  static AgentError capability_order(CapabilityOrderError error);
  static AgentError structured_output(std::string message) {
    return {Kind::structured_output_error, std::move(message)};
  }
  static AgentError dynamic_instruction(std::string message) {
    return {Kind::dynamic_instruction_error, std::move(message)};
  }
  static AgentError output_retry_limit_exceeded(std::uint64_t retries);
  static AgentError tool_retry_limit_exceeded(std::string tool_name, std::uint64_t max_retries);
  static AgentError step_limit_exceeded(std::uint64_t steps);
  static AgentError usage_limit_exceeded(usage::UsageLimitError error);
  static AgentError execution_suspended(core::AgentExecutionNode node, std::string message);
  static AgentError executor(context::AgentExecutorError error);
  static AgentError tool_calls_require_tools() { return {Kind::tool_calls_require_tools, {}}; }

  Kind kind() const { return kind_; }
  // The message, reason or tool name of the kinds that carry a text.
  const std::string& text() const { return text_; }
  // The count of the retry and step limits.
  std::uint64_t count() const { return count_; }
  core::AgentExecutionNode node() const { return node_; }
  const model::ModelError* model_error() const { return std::get_if<model::ModelError>(&detail_); }
  const CapabilityOrderError* order_error() const { return std::get_if<CapabilityOrderError>(&detail_); }
  const context::AgentExecutorError* executor_error() const {
    return std::get_if<context::AgentExecutorError>(&detail_);
  }

  // The detailed message.
  std::string display() const;
  // The user-safe message.
  std::string public_message() const;

 private:
  using Detail = std::variant<std::monostate, model::ModelError, CapabilityOrderError, usage::UsageLimitError,
                              context::AgentExecutorError>;

  AgentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t count_ = 0;
  core::AgentExecutionNode node_ = core::AgentExecutionNode::run_start;
  Detail detail_;
};

// The machine kind string ("step_limit_exceeded").
std::string_view agent_error_kind(const AgentError& error);
std::string agent_error_public_message(const AgentError& error);

// "RunStart", "ToolCall": the node's name as the detailed messages show it.
std::string_view execution_node_debug_name(core::AgentExecutionNode node);

}  // namespace quorvantis::runtime
