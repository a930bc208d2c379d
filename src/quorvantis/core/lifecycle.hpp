#pragma once
// The state of a run, and the named steps at which hooks, traces and checkpoints report.

#include <string_view>

#include <boost/describe/enum.hpp>

namespace quorvantis::core {

enum class RunLifecycle { starting, running, waiting, completed, failed, cancelled };
BOOST_DESCRIBE_ENUM(RunLifecycle, starting, running, waiting, completed, failed, cancelled)

enum class AgentExecutionNode {
  run_start,
  prepare_model_request,
  before_model_request,
  model_response,
  tool_call,
  tool_return,
  validate_output,
  run_complete,
  run_failed,
};
BOOST_DESCRIBE_ENUM(AgentExecutionNode, run_start, prepare_model_request, before_model_request, model_response,
                    tool_call, tool_return, validate_output, run_complete, run_failed)

// The node's name as shown to people ("ToolReturn"); its JSON form is the enumerator's name.
constexpr std::string_view display_name(AgentExecutionNode node) {
  switch (node) {
    case AgentExecutionNode::run_start:
      return "RunStart";
    case AgentExecutionNode::prepare_model_request:
      return "PrepareModelRequest";
    case AgentExecutionNode::before_model_request:
      return "BeforeModelRequest";
    case AgentExecutionNode::model_response:
      return "ModelResponse";
    case AgentExecutionNode::tool_call:
      return "ToolCall";
    case AgentExecutionNode::tool_return:
      return "ToolReturn";
    case AgentExecutionNode::validate_output:
      return "ValidateOutput";
    case AgentExecutionNode::run_complete:
      return "RunComplete";
    case AgentExecutionNode::run_failed:
      return "RunFailed";
  }
  return {};
}

}  // namespace quorvantis::core
