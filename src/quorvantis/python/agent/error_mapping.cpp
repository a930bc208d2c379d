#include "quorvantis/python/agent/error_mapping.hpp"

namespace quorvantis::python::agent {

PyFutureError from_agent_error(const runtime::AgentError& error) {
  using Kind = runtime::AgentError::Kind;
  using Py = PyFutureError::Kind;
  switch (error.kind()) {
    case Kind::model_error:
      return {Py::model, error.model_error()->display()};
    case Kind::cancelled:
      // The reason alone: the caller already knows its run was cancelled.
      return {Py::cancelled, error.text()};
    case Kind::structured_output_error:
    case Kind::output_retry_limit_exceeded:
      return {Py::output, error.display()};
    case Kind::tool_retry_limit_exceeded:
    case Kind::tool_calls_require_tools:
      return {Py::tool, error.display()};
    case Kind::capability_error:
    case Kind::capability_order_error:
    case Kind::dynamic_instruction_error:
    case Kind::step_limit_exceeded:
    case Kind::usage_limit_exceeded:
    case Kind::execution_suspended:
    case Kind::executor_error:
      break;
  }
  return {Py::agent, error.display()};
}

}  // namespace quorvantis::python::agent
