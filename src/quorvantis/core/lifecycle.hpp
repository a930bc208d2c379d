#pragma once
// The state of a run, and the named steps at which hooks, traces and checkpoints report.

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

}  // namespace quorvantis::core
